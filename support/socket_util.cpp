#include "support/socket_util.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One connection attempt under way.
struct CAttempt {
  SOCKET m_hSocket = INVALID_SOCKET;
  size_t m_nIndex = 0;  // into the ordered addresses
};

// A finished non-blocking connect: a refused or unreachable one also makes
// the socket writable, only its pending error tells it apart from a
// connected one. A reset can only come once the connection stood: a peer
// that accepted and reset at once leaves a connected socket whose next send
// or receive fails.
bool Connected(int pendingError) {
  return pendingError == 0 || pendingError == platform::kErrConnReset;
}

const char* FailureText(int error) {
  return error == platform::kErrConnRefused ? "refused" : "unreachable";
}

uint32_t MsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  // Rounded up, so that a wait never ends just before `when`.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   when - now + std::chrono::microseconds(999))
                                   .count());
}

}  // namespace

int ConnectWithTimeout(SOCKET* outSocket, const std::string& host, uint16_t port,
                       uint32_t timeoutMs, std::string* attempts) {
  *outSocket = INVALID_SOCKET;
  std::vector<platform::IpAddress> resolved;
  if (!platform::ResolveHost(host, &resolved)) return 0;
  const std::vector<platform::IpAddress> addresses = platform::InterleaveFamilies(resolved);

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<CAttempt> pending;
  std::vector<std::string> outcomes(addresses.size());  // for *attempts
  size_t next = 0;                                      // the next address to try
  Clock::time_point nextStart;                          // when it starts at the latest
  SOCKET winner = INVALID_SOCKET;
  size_t winnerIndex = 0;
  auto fail = [&](size_t index, const char* why) { outcomes[index] = why; };

  while (winner == INVALID_SOCKET) {
    Clock::time_point now = Clock::now();
    // A new attempt when none is under way or the last one's head start is
    // over; one that fails at once lets the next start at once.
    while (next < addresses.size() && (pending.empty() || now >= nextStart)) {
      const size_t index = next++;
      const SOCKET s = platform::CreateNonBlockingTcpSocket(addresses[index].m_bIPv6);
      if (s == INVALID_SOCKET) {
        fail(index, "no socket");
        continue;
      }
      if (platform::ConnectTo(s, addresses[index], port) == 0) {
        winner = s;
        winnerIndex = index;
        break;
      }
      if (platform::LastSocketError() != platform::kErrInProgress) {
        fail(index, FailureText(platform::LastSocketError()));
        platform::CloseSocket(s);
        continue;
      }
      pending.push_back({s, index});
      nextStart = now + std::chrono::milliseconds(kConnectHeadStartMs);
    }
    if (winner != INVALID_SOCKET || pending.empty()) break;

    now = Clock::now();
    if (now >= deadline) break;
    const Clock::time_point wakeAt =
        next < addresses.size() ? std::min(nextStart, deadline) : deadline;
    std::vector<SOCKET> sockets;
    for (const CAttempt& attempt : pending) sockets.push_back(attempt.m_hSocket);
    const std::unique_ptr<bool[]> ready = std::make_unique<bool[]>(sockets.size());
    const int woke = platform::SelectWritable(
        sockets.data(), ready.get(), static_cast<int>(sockets.size()), MsUntil(wakeAt, now));
    if (woke < 0) break;
    bool anyFailed = false;
    for (size_t i = pending.size(); i-- > 0;) {
      if (!ready[i]) continue;
      const int error = platform::PendingSocketError(pending[i].m_hSocket);
      if (winner == INVALID_SOCKET && Connected(error)) {
        winner = pending[i].m_hSocket;
        winnerIndex = pending[i].m_nIndex;
      } else {
        if (winner == INVALID_SOCKET) fail(pending[i].m_nIndex, FailureText(error));
        platform::CloseSocket(pending[i].m_hSocket);
        anyFailed = true;
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (anyFailed) nextStart = Clock::now();
  }
  // The first connection that completed wins; the others are given up.
  for (const CAttempt& attempt : pending) {
    if (winner == INVALID_SOCKET) fail(attempt.m_nIndex, "no answer in time");
    platform::CloseSocket(attempt.m_hSocket);
  }

  if (attempts != nullptr) {
    attempts->clear();
    const size_t count = winner == INVALID_SOCKET ? next : winnerIndex;
    for (size_t i = 0; i < count; ++i) {
      if (!attempts->empty()) *attempts += ", ";
      *attempts += platform::IpAddressText(addresses[i]) + " " +
                   (outcomes[i].empty() ? std::string("no answer yet") : outcomes[i]);
    }
    if (winner != INVALID_SOCKET && count > 0) {
      *attempts += ", " + platform::IpAddressText(addresses[winnerIndex]) + " connected";
    }
  }
  if (winner == INVALID_SOCKET) return 0;
  if (platform::SetNonBlocking(winner, false) != 0) {
    platform::CloseSocket(winner);
    return 0;
  }
  platform::SetTcpNoDelay(winner, true);
  *outSocket = winner;
  return 1;
}

bool SetNoDelay(SOCKET s, bool on) {
  return platform::SetTcpNoDelay(s, on) == 0;
}

int SetRecvTimeout(SOCKET s, uint32_t ms) {
  return platform::SetRecvTimeoutMs(s, ms);
}

int SetSendTimeout(SOCKET s, uint32_t ms) {
  return platform::SetSendTimeoutMs(s, ms);
}

int SendAll(SOCKET s, const char* data, int length, int flags) {
  if (length <= 0) return length;
  int sent = 0;
  while (sent < length) {
    const int n = platform::Send(s, data + sent, length - sent, flags);
    if (n <= 0) return n;
    sent += n;
  }
  return length;
}

uint16_t GetLocalPort(SOCKET s) {
  uint16_t port = 0;
  return platform::GetSockNamePort(s, &port) == 0 ? port : 0;
}
