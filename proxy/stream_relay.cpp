#include "proxy/stream_relay.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "http_server/http_serv.h"
#include "platform/debug.h"
#include "support/socket_util.h"

namespace {

std::atomic<uint32_t> g_idleTimeoutMs{kIdleTimeoutMs};

// Takes (reads or splices) from one side of a stream before it waits for
// readiness again.
constexpr int kStreamReadsPerWake = 16;

}  // namespace

uint32_t IdleTimeoutMs() {
  return g_idleTimeoutMs.load(std::memory_order_relaxed);
}

void SetRelayIdleTimeoutForTesting(uint32_t ms) {
  g_idleTimeoutMs.store(ms == 0 ? kIdleTimeoutMs : ms, std::memory_order_relaxed);
}

bool SendWhole(SOCKET s, const char* data, size_t size) {
  return SendAll(s, data, static_cast<int>(size), 0) == static_cast<int>(size);
}

bool SendWhole(SOCKET s, const std::string& data) {
  return SendWhole(s, data.data(), data.size());
}

CStreamMover::CStreamMover(char* buffer, size_t size, bool splice)
    : m_pBuffer(buffer), m_nSize(size), m_eMode(splice ? EM_UNTRIED : EM_COPY) {}

ECopy CStreamMover::MoveAvailable(SOCKET from, SOCKET to, bool batch) {
  bool held = false;  // sent with "more follows" and not pushed yet
  ECopy result = EC_OK;
  for (int round = 0; round < kStreamReadsPerWake; ++round) {
    size_t taken = 0;
    size_t room = 0;
    const platform::ESplice took = Take(from, round == 0, &taken, &room);
    if (took == platform::ESP_WOULD_BLOCK) break;
    if (took != platform::ESP_MOVED) {
      result = took == platform::ESP_ENDED ? EC_ENDED : EC_FAILED;
      break;
    }
    const bool full = taken >= room;
    const bool more = batch && full && round + 1 < kStreamReadsPerWake;
    if (!Give(to, taken, more)) return EC_FAILED;
    held = more;
    if (!full) break;
  }
  // Turning Nagle's rule off again sends what "more follows" held back.
  if (held) SetNoDelay(to, true);
  return result;
}

platform::ESplice CStreamMover::Take(SOCKET from, bool wait, size_t* taken, size_t* room) {
  *taken = 0;
  if (m_eMode == EM_UNTRIED) m_eMode = m_pipe.Open() ? EM_SPLICE : EM_COPY;
  if (m_eMode == EM_SPLICE) {
    *room = m_pipe.Capacity() - m_pipe.Held();
    const platform::ESplice took = m_pipe.Fill(from, taken);
    if (took != platform::ESP_UNSUPPORTED) return took;
    // Nothing was taken: a read takes what the kernel won't splice, and
    // the rest of the stream is copied too.
    m_eMode = EM_COPY;
  }
  *room = m_nSize;
  const int received =
      platform::Recv(from, m_pBuffer, static_cast<int>(m_nSize), wait ? 0 : platform::kMsgDontWait);
  if (received > 0) {
    *taken = static_cast<size_t>(received);
    return platform::ESP_MOVED;
  }
  if (received == 0) return platform::ESP_ENDED;
  return !wait && platform::LastSocketError() == platform::kErrWouldBlock
             ? platform::ESP_WOULD_BLOCK
             : platform::ESP_FAILED;
}

bool CStreamMover::Give(SOCKET to, size_t taken, bool more) {
  if (m_eMode == EM_COPY) {
    return SendAll(to, m_pBuffer, static_cast<int>(taken), more ? platform::kMsgMore : 0) ==
           static_cast<int>(taken);
  }
  size_t written = 0;
  const platform::ESplice gave = m_pipe.Drain(to, more, &written);
  if (gave != platform::ESP_UNSUPPORTED) return gave == platform::ESP_MOVED;
  // The kernel splices into the pipe but not out of it to `to`: what the
  // pipe holds goes out through the buffer, and so does the rest.
  m_eMode = EM_COPY;
  while (m_pipe.Held() > 0) {
    const long n = m_pipe.TakeHeld(m_pBuffer, m_nSize);
    if (n <= 0) return false;
    const int flags = more || m_pipe.Held() > 0 ? platform::kMsgMore : 0;
    if (SendAll(to, m_pBuffer, static_cast<int>(n), flags) != static_cast<int>(n)) return false;
  }
  return true;
}

void DrainOrigin(CStreamMover& mover, SOCKET origin, SOCKET browser, uint32_t idleMs) {
  for (;;) {
    bool ready = false;
    if (platform::SelectReadable(&origin, &ready, 1, idleMs) <= 0 ||
        mover.MoveAvailable(origin, browser, true) != EC_OK) {
      return;
    }
  }
}

bool ConnectToOrigin(SOCKET* origin, const std::string& host, uint16_t port) {
  *origin = INVALID_SOCKET;
  if (host.empty() || host.find('\0') != std::string::npos || port == 0) return false;
  std::string attempts;
  const bool connected =
      ConnectWithTimeout(origin, host, port, kRelayConnectTimeoutMs, &attempts) == 1;
  if (!attempts.empty()) {
    DebugTrace("ConnectToOrigin() - %s port %u %s: %s", host.c_str(), static_cast<unsigned>(port),
               connected ? "reached" : "not reached", attempts.c_str());
  }
  if (!connected) return false;
  platform::IpAddress peerAddr;
  uint16_t peerPort = 0;
  if (platform::GetPeerAddress(*origin, &peerAddr, &peerPort) == 0 &&
      IsOwnListeningEndpoint(peerAddr, peerPort)) {
    DebugTrace("ConnectToOrigin() - %s:%u is this proxy itself; not forwarded", host.c_str(),
               static_cast<unsigned>(port));
    platform::CloseSocket(*origin);
    *origin = INVALID_SOCKET;
    return false;
  }
  return true;
}

int StreamRelay(SOCKET origin, SOCKET browser, const std::string& initial, uint32_t idleMs,
                int readSize, bool splice) {
  // A browser that stops reading must not hold a pool thread: a send blocked
  // for the idle time fails and ends the stream.
  if (idleMs == 0) idleMs = IdleTimeoutMs();
  SetSendTimeout(browser, idleMs);
  SetSendTimeout(origin, idleMs);
  if (!initial.empty() && !SendWhole(browser, initial)) return 0;

  const SOCKET sockets[2] = {origin, browser};
  const int count = origin == browser ? 1 : 2;
  // On the heap: pool threads' stacks are not sized for the larger reads.
  const size_t size = static_cast<size_t>(std::max(readSize, 1));
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
  // One mover for each direction, by the socket it reads from.
  CStreamMover fromOrigin(buffer.get(), size, splice);
  CStreamMover fromBrowser(buffer.get(), size, splice);
  CStreamMover* const movers[2] = {&fromOrigin, &fromBrowser};
  for (;;) {
    bool ready[2] = {false, false};
    if (platform::SelectReadable(sockets, ready, count, idleMs) <= 0) return 0;
    for (int i = 0; i < count; ++i) {
      if (!ready[i]) continue;
      // The browser socket has Nagle's rule off (the server sets it).
      const bool toBrowser = sockets[count - 1 - i] == browser;
      const ECopy moved = movers[i]->MoveAvailable(sockets[i], sockets[count - 1 - i], toBrowser);
      if (moved == EC_ENDED && !toBrowser) {
        // The browser closed its sending side only: the rest of the
        // origin's answer still reaches it.
        platform::Shutdown(origin, platform::SD_SEND);
        DrainOrigin(fromOrigin, origin, browser, idleMs);
        return 0;
      }
      if (moved != EC_OK) return 0;
    }
  }
}
