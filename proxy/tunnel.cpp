#include "proxy/tunnel.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "proxy/authority.h"
#include "proxy/stream_relay.h"
#include "support/socket_util.h"
#include "support/string_util.h"

void PassThrough(SOCKET browser, const std::string& host, uint16_t port, const std::string& initial,
                 const std::string& next, const CTunnelRouter::Decider& decider,
                 const TunnelAnswer& answer) {
  std::string label = JoinHostPort(host, port);
  SOCKET origin = INVALID_SOCKET;
  if (!ConnectToOrigin(&origin, host, port)) return;
  SetNoDelay(browser, true);
  CTunnelRouter router(decider, host, port);
  TunnelLoop(browser, origin, label, initial, router, next, answer);
  if (origin != INVALID_SOCKET) platform::CloseSocket(origin);
}

int TunnelLoop(SOCKET browser, SOCKET& origin, std::string& label, const std::string& initial,
               CTunnelRouter& router, const std::string& next, const TunnelAnswer& answer) {
  // A side that stops reading must not hold the tunnel's thread: a send
  // blocked for the idle time fails and ends the tunnel.
  const uint32_t idleMs = IdleTimeoutMs();
  SetSendTimeout(browser, idleMs);
  SetSendTimeout(origin, idleMs);
  if (!initial.empty() && !SendWhole(origin, initial)) return 0;

  std::vector<CTunnelStep> steps;
  char buffer[kTunnelReadSize];
  // The origin's answers are not read here: they go to the browser by the
  // mover, spliced where the kernel can. The browser's bytes are all read,
  // for the router.
  CStreamMover toBrowser(buffer, sizeof(buffer));
  bool moved = false;
  // Routes browser bytes: every piece goes on, in order, to the origin its
  // request was decided for (the pieces after a head that moves the tunnel,
  // its body and further requests, follow it to the new origin). False when
  // the tunnel ends.
  auto route = [&](const std::string& data) {
    steps.clear();
    const bool goOn = router.Feed(data, &steps);
    for (const CTunnelStep& step : steps) {
      if (step.m_eKind != CTunnelStep::ETS_SEND) {
        // The answers to what the origin was already sent come first, in
        // the order the browser asked: the origin reads the end of the
        // requests and answers them before the proxy's own answer goes out.
        platform::Shutdown(origin, platform::SD_SEND);
        DrainOrigin(toBrowser, origin, browser, idleMs);
        if (answer) answer(step);
        return false;
      }
      const std::string stepLabel = JoinHostPort(step.m_strHost, step.m_nPort);
      if (ToLowerAscii(stepLabel) != ToLowerAscii(label)) {
        platform::CloseSocket(origin);
        origin = INVALID_SOCKET;
        if (!ConnectToOrigin(&origin, step.m_strHost, step.m_nPort)) return false;
        SetSendTimeout(origin, idleMs);
        label = stepLabel;
        moved = true;
      }
      if (!SendWhole(origin, step.m_strData)) return false;
    }
    return goOn;
  };
  if (!next.empty() && !route(next)) return 0;

  // A head gets the idle time to arrive whole, however slowly its bytes
  // come: a head that trickles in would otherwise hold the thread forever.
  using Clock = std::chrono::steady_clock;
  Clock::time_point headDeadline = Clock::time_point::max();
  for (;;) {
    uint32_t waitMs = idleMs;
    if (router.InHead()) {
      const Clock::time_point now = Clock::now();
      if (headDeadline == Clock::time_point::max())
        headDeadline = now + std::chrono::milliseconds(idleMs);
      if (now >= headDeadline) return 0;
      waitMs = static_cast<uint32_t>(std::min<int64_t>(
          idleMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline - now).count() + 1));
    } else {
      headDeadline = Clock::time_point::max();
    }
    const SOCKET sockets[2] = {browser, origin};
    bool ready[2] = {false, false};
    const int count = browser == origin ? 1 : 2;
    const int woke = platform::SelectReadable(sockets, ready, count, waitMs);
    if (woke < 0 || (woke == 0 && !router.InHead())) return 0;
    if (woke == 0) continue;  // the head's deadline is checked above
    const bool browserReady = ready[0];
    const bool originReady = count == 1 ? ready[0] : ready[1];

    moved = false;
    if (browserReady) {
      const int received = platform::Recv(browser, buffer, sizeof(buffer), 0);
      if (received < 0) return 0;
      if (received == 0) {
        // The browser is done sending but may still wait for its answers:
        // the origin learns the end, and what it sends still goes through.
        platform::Shutdown(origin, platform::SD_SEND);
        DrainOrigin(toBrowser, origin, browser, idleMs);
        return 0;
      }
      if (!route(std::string(buffer, static_cast<size_t>(received)))) return 0;
    }
    // After a move the readiness seen was the old origin's.
    if (originReady && !moved && toBrowser.MoveAvailable(origin, browser, true) != EC_OK) {
      return 0;
    }
  }
}
