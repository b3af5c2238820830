#include "proxy/stream_relay.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "http_server/http_serv.h"
#include "platform/debug.h"
#include "support/socket_util.h"

namespace {

std::atomic<uint32_t> g_idleTimeoutMs{kIdleTimeoutMs};

// Reads from one side of a stream before it waits for readiness again.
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

ECopy CopyAvailable(SOCKET from, SOCKET to, char* buffer, size_t size, bool batch) {
  bool held = false;  // sent with "more follows" and not pushed yet
  for (int round = 0; round < kStreamReadsPerWake; ++round) {
    const int received = platform::Recv(from, buffer, static_cast<int>(size),
                                        round == 0 ? 0 : platform::kMsgDontWait);
    if (received < 0 && round > 0 && platform::LastSocketError() == platform::kErrWouldBlock) {
      break;
    }
    if (received <= 0) {
      if (held) SetNoDelay(to, true);
      return received == 0 ? EC_ENDED : EC_FAILED;
    }
    const bool full = static_cast<size_t>(received) == size;
    const bool more = batch && full && round + 1 < kStreamReadsPerWake;
    if (SendAll(to, buffer, received, more ? platform::kMsgMore : 0) != received) return EC_FAILED;
    held = more;
    if (!full) break;
  }
  // Turning Nagle's rule off again sends what "more follows" held back.
  if (held) SetNoDelay(to, true);
  return EC_OK;
}

void DrainOrigin(SOCKET origin, SOCKET browser, char* buffer, size_t size, uint32_t idleMs) {
  for (;;) {
    bool ready = false;
    if (platform::SelectReadable(&origin, &ready, 1, idleMs) <= 0 ||
        CopyAvailable(origin, browser, buffer, size, true) != EC_OK) {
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
                int readSize) {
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
  for (;;) {
    bool ready[2] = {false, false};
    if (platform::SelectReadable(sockets, ready, count, idleMs) <= 0) return 0;
    for (int i = 0; i < count; ++i) {
      if (!ready[i]) continue;
      // The browser socket has Nagle's rule off (the server sets it).
      const bool toBrowser = sockets[count - 1 - i] == browser;
      const ECopy copied =
          CopyAvailable(sockets[i], sockets[count - 1 - i], buffer.get(), size, toBrowser);
      if (copied == EC_ENDED && !toBrowser) {
        // The browser closed its sending side only: the rest of the
        // origin's answer still reaches it.
        platform::Shutdown(origin, platform::SD_SEND);
        DrainOrigin(origin, browser, buffer.get(), size, idleMs);
        return 0;
      }
      if (copied != EC_OK) return 0;
    }
  }
}
