#include "proxy/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "config/proxy_config.h"
#include "platform/debug.h"
#include "platform/thread_pool.h"
#include "proxy/request_serialize.h"
#include "proxy/response_filter.h"
#include "support/process_util.h"
#include "support/socket_util.h"
#include "support/string_util.h"
#include "support/thread_util.h"
#include "tls/client_hello.h"

namespace {

std::atomic<uint32_t> g_idleTimeoutMs{kIdleTimeoutMs};

// Reads from one side of a stream before it waits for readiness again.
constexpr int kStreamReadsPerWake = 16;

uint32_t IdleTimeoutMs() {
  return g_idleTimeoutMs.load(std::memory_order_relaxed);
}

// Closes the origin socket on every way out of the relay.
class COriginSocket {
 public:
  COriginSocket() = default;
  ~COriginSocket() {
    if (m_hSocket != INVALID_SOCKET) platform::CloseSocket(m_hSocket);
  }
  COriginSocket(const COriginSocket&) = delete;
  COriginSocket& operator=(const COriginSocket&) = delete;

  SOCKET m_hSocket = INVALID_SOCKET;
};

bool SendWhole(SOCKET s, const char* data, size_t size) {
  return SendAll(s, data, static_cast<int>(size), 0) == static_cast<int>(size);
}

bool SendWhole(SOCKET s, const std::string& data) {
  return SendWhole(s, data.data(), data.size());
}

enum ECopy { EC_OK, EC_ENDED, EC_FAILED };

// Copies what `from` has to `to`, after a wait that saw `from` readable: one
// read, and while reads fill the whole buffer (more is most likely waiting)
// further reads that don't wait, a bounded number of them so that the other
// direction is not held up. With `batch` (for a `to` that has Nagle's rule
// off), the sends of one round tell the kernel more follows, so it sends
// full segments instead of one per read, and the round ends with a push.
// EC_ENDED when `from` closed its sending side, EC_FAILED when a read or a
// send failed.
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

// After the browser closed its sending side: copies what the origin still
// sends until it ends, fails, or is silent for `idleMs`.
void DrainOrigin(SOCKET origin, SOCKET browser, char* buffer, size_t size, uint32_t idleMs) {
  for (;;) {
    bool ready = false;
    if (platform::SelectReadable(&origin, &ready, 1, idleMs) <= 0 ||
        CopyAvailable(origin, browser, buffer, size, true) != EC_OK) {
      return;
    }
  }
}

// Connects only to what a host text can mean: an empty name or one holding a
// NUL byte (the lookup would stop at the NUL and reach another host) fails,
// as does port 0. A connection that arrives back at this proxy fails too:
// "LOCALHOST:port", "0.0.0.0:port" or any other name of our own listening
// address would otherwise forward the request to ourselves, which forwards
// it again, a new thread each time, until the process runs out of threads.
bool ConnectOrigin(SOCKET* origin, const std::string& host, uint16_t port) {
  *origin = INVALID_SOCKET;
  if (host.empty() || host.find('\0') != std::string::npos || port == 0) return false;
  std::string attempts;
  const bool connected =
      ConnectWithTimeout(origin, host, port, kRelayConnectTimeoutMs, &attempts) == 1;
  if (!attempts.empty()) {
    DebugTrace("ConnectOrigin() - %s port %u %s: %s", host.c_str(), static_cast<unsigned>(port),
               connected ? "reached" : "not reached", attempts.c_str());
  }
  if (!connected) return false;
  uint32_t peerAddr = 0;
  uint16_t peerPort = 0;
  if (platform::GetPeerName(*origin, &peerAddr, &peerPort) == 0 &&
      IsOwnListeningEndpoint(peerAddr, peerPort)) {
    DebugTrace("ConnectOrigin() - %s:%u is this proxy itself; not forwarded", host.c_str(),
               static_cast<unsigned>(port));
    platform::CloseSocket(*origin);
    *origin = INVALID_SOCKET;
    return false;
  }
  return true;
}

// A Content-Length of 0 (or none) means "until the origin closes"; a negative
// one is never reached.
bool BodyComplete(int length, size_t bodyBytes) {
  return length > 0 && bodyBytes >= static_cast<size_t>(length);
}

// Sends the request and reads the answer. Gives the complete, corrected and
// filtered response, or an empty text when there is nothing to send (also
// after the answer was streamed to `browser`).
std::string Relay(CHttpRequest& request, const std::string& host, uint16_t port, SOCKET browser) {
  // An HTTP/1.0 request without Accept-Encoding gets a plain body that can be
  // edited, and "Connection: Close" makes the end of the body the close.
  request.m_mapHeaders.erase("Accept-Encoding");
  request.m_mapHeaders.erase("Proxy-Connection");
  request.m_mapHeaders.emplace("Connection", "Close");
  std::vector<std::string>& names = request.m_vecHeaderNames;
  if (std::find(names.begin(), names.end(), "Connection") == names.end()) {
    names.push_back("Connection");
  }
  std::string text;
  SerializeRequest(request, text, /*raw=*/false);

  COriginSocket origin;
  if (!ConnectOrigin(&origin.m_hSocket, host, port)) return {};
  SetRecvTimeout(origin.m_hSocket, kOriginIoTimeoutMs);
  SetSendTimeout(origin.m_hSocket, kOriginIoTimeoutMs);
  if (SendAll(origin.m_hSocket, text.data(), static_cast<int>(text.size()), 0) <= 0) return {};

  std::string response;
  size_t headLength = 0;  // 0 until the blank line after the header has arrived
  size_t searchFrom = 0;
  int length = 0;
  char buffer[kFilteredReadSize];
  int received = platform::Recv(origin.m_hSocket, buffer, sizeof(buffer), 0);
  while (received > 0) {
    response.append(buffer, static_cast<size_t>(received));
    if (headLength == 0) {
      const size_t end = response.find("\r\n\r\n", searchFrom);
      if (end == std::string::npos) {
        if (response.size() > kMaxResponseHeadBytes) return {};
        searchFrom = response.size() - std::min<size_t>(response.size(), 3);
      } else {
        headLength = end + 4;
        const std::string head = response.substr(0, headLength);
        length = StringToInt(GetHeaderValueAnyCase(head, "Content-Length", ""));
        if (length > 0 && static_cast<uint32_t>(length) <= kStreamThreshold) {
          response.reserve(headLength + static_cast<size_t>(length));
        }
        if (!BodyComplete(length, response.size() - headLength)) {
          const std::string type = GetHeaderValueAnyCase(head, "Content-Type", "");
          if (type.find("video") != std::string::npos ||
              length > static_cast<int>(kStreamThreshold) ||
              response.size() - headLength > kStreamThreshold) {
            StreamRelay(origin.m_hSocket, browser, response);
            return {};
          }
        }
      }
    }
    if (headLength != 0) {
      const size_t bodyBytes = response.size() - headLength;
      if (BodyComplete(length, bodyBytes)) break;
      // A body without a usable length would otherwise be held whole however
      // long it grows: past the threshold, the rest goes out as a stream.
      if (bodyBytes > kStreamThreshold) {
        StreamRelay(origin.m_hSocket, browser, response);
        return {};
      }
    }
    received = platform::Recv(origin.m_hSocket, buffer, sizeof(buffer), 0);
  }

  if (headLength == 0) return {};
  size_t bodyBytes = response.size() - headLength;
  std::string head = response.substr(0, headLength);
  for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection"}) {
    SpellHeaderName(head, name);
  }
  if (length == 0) {
    SetHeader(head, "Content-Length", IntToString(static_cast<int>(bodyBytes)), /*bAdd=*/true);
    length = static_cast<int>(bodyBytes);
  } else if (!BodyComplete(length, bodyBytes)) {
    return {};  // closed before the announced body was complete
  } else if (bodyBytes > static_cast<size_t>(length)) {
    // Bytes past the announced length belong to no response; left in, the
    // script could land among them, outside what the browser reads.
    response.resize(headLength + static_cast<size_t>(length));
    bodyBytes = static_cast<size_t>(length);
  }
  SetHeader(head, "Connection", "Close", /*bAdd=*/true);

  if (g_pConfig != nullptr) {
    CSharedText script;
    {
      CLockRerav guard(g_pConfig->m_lock);
      script = g_pConfig->m_lists.m_strInjectJs;
    }
    if (!script.empty() &&
        GetHeaderValueAnyCase(head, "Content-Type", "").find("text/html") != std::string::npos) {
      uint32_t bodyLength = static_cast<uint32_t>(length);
      FilterPage(head, response, headLength, bodyLength, script.str());
    }
  }
  response.replace(0, headLength, head);
  return response;
}

}  // namespace

void SetRelayIdleTimeoutForTesting(uint32_t ms) {
  g_idleTimeoutMs.store(ms == 0 ? kIdleTimeoutMs : ms, std::memory_order_relaxed);
}

unsigned RelayJobProc(CRelayJob* pJob) {
  const SOCKET browser =
      pJob->m_pConnection != nullptr ? pJob->m_pConnection->m_hSocket : INVALID_SOCKET;
  *pJob->m_pResponse = Relay(*pJob->m_pRequest, pJob->m_strHostKey, pJob->m_nPort, browser);
  // The last touch of the job: once the event is set, the pipeline frees it.
  pJob->m_pDoneEvent->Set();
  return 0;
}

bool ConnectToOrigin(SOCKET* origin, const std::string& host, uint16_t port) {
  return ConnectOrigin(origin, host, port);
}

namespace {

enum EHttpStart { EHS_YES, EHS_NO, EHS_NEED_MORE };

// Whether bytes open like an HTTP request: blank lines or blanks an origin
// may skip, then a method of upper-case letters (and "-", "_", as origins
// accept them) ended by a blank or a tab.
EHttpStart ReadHttpStart(std::string_view data) {
  constexpr size_t kLongestMethod = 32;
  size_t pos = 0;
  while (pos < data.size() &&
         (data[pos] == '\r' || data[pos] == '\n' || data[pos] == ' ' || data[pos] == '\t')) {
    ++pos;
  }
  const size_t start = pos;
  while (pos < data.size() && pos - start <= kLongestMethod) {
    const char c = data[pos];
    if ((c == ' ' || c == '\t') && pos > start) return EHS_YES;
    if (!((c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return EHS_NO;
    ++pos;
  }
  if (pos - start > kLongestMethod) return EHS_NO;
  return EHS_NEED_MORE;
}

}  // namespace

ETunnelStart PeekTunnelStart(SOCKET browser, SOCKET origin, uint32_t firstByteMs, uint32_t helloMs,
                             const std::string& early, std::string* serverName) {
  using Clock = std::chrono::steady_clock;
  serverName->clear();
  // Peeking keeps the bytes in the socket; while the start is incomplete the
  // socket stays readable, so the wait for its next piece is a short sleep,
  // bounded by the deadline, rather than a wait for readiness.
  constexpr auto kPieceWait = std::chrono::milliseconds(5);
  const size_t limit = tls::kMaxClientHelloBytes;
  std::string data = early.substr(0, std::min(early.size(), limit));
  const size_t start = data.size();
  size_t peeked = 0;
  Clock::time_point deadline = Clock::time_point::max();
  if (start == 0) {
    // Nothing yet: the client may think; an origin that speaks first tells
    // a protocol whose server opens the talk, which TLS never does.
    const SOCKET sockets[2] = {browser, origin};
    bool ready[2] = {false, false};
    const int count = origin == INVALID_SOCKET ? 1 : 2;
    const int woke = platform::SelectReadable(sockets, ready, count, firstByteMs);
    if (woke <= 0) return ETST_CLOSE;
    if (!ready[0]) return ETST_OTHER;
  }
  for (bool first = true;; first = false) {
    if (!first || start == 0) {
      // Room for more than what was seen, growing up to the limit, so that a
      // short hello costs no large buffer.
      const size_t room = std::min(limit, std::max<size_t>(start + peeked + 1, 16384) * 2);
      data.resize(room);
      const int received =
          platform::Recv(browser, data.data() + start, static_cast<int>(room - start),
                         platform::kMsgPeek | platform::kMsgDontWait);
      if (received == 0) return ETST_CLOSE;
      if (received < 0 && platform::LastSocketError() != platform::kErrWouldBlock) {
        return ETST_CLOSE;
      }
      if (received > 0) peeked = static_cast<size_t>(received);
      data.resize(start + peeked);
    }
    if (!data.empty() && deadline == Clock::time_point::max()) {
      deadline = Clock::now() + std::chrono::milliseconds(helloMs);
    }
    bool complete = false;  // told, one way or the other
    ETunnelStart told = ETST_OTHER;
    switch (tls::ReadClientHello(data, serverName)) {
      case tls::ECH_PARSED:
        return ETST_TLS;
      case tls::ECH_MALFORMED:
        return ETST_CLOSE;
      case tls::ECH_NEED_MORE:
        // An empty start can't happen here; a handshake waits for its hello.
        told = ETST_CLOSE;
        break;
      case tls::ECH_NOT_TLS:
        switch (ReadHttpStart(data)) {
          case EHS_YES:
            return ETST_HTTP;
          case EHS_NO:
            return ETST_OTHER;
          case EHS_NEED_MORE:
            told = ETST_HTTP;
            break;
        }
        break;
    }
    if (data.size() >= limit) complete = true;
    if (complete || Clock::now() >= deadline) {
      serverName->clear();
      return told;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPieceWait, deadline - Clock::now()));
  }
}

void PassThrough(SOCKET browser, const std::string& host, uint16_t port, const std::string& initial,
                 const std::string& next, const CTunnelRouter::Decider& decider,
                 const TunnelAnswer& answer) {
  std::string label = JoinHostPort(host, port);
  SOCKET origin = INVALID_SOCKET;
  if (!ConnectOrigin(&origin, host, port)) return;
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
        DrainOrigin(origin, browser, buffer, sizeof(buffer), idleMs);
        if (answer) answer(step);
        return false;
      }
      const std::string stepLabel = JoinHostPort(step.m_strHost, step.m_nPort);
      if (ToLowerAscii(stepLabel) != ToLowerAscii(label)) {
        platform::CloseSocket(origin);
        origin = INVALID_SOCKET;
        if (!ConnectOrigin(&origin, step.m_strHost, step.m_nPort)) return false;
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
        DrainOrigin(origin, browser, buffer, sizeof(buffer), idleMs);
        return 0;
      }
      if (!route(std::string(buffer, static_cast<size_t>(received)))) return 0;
    }
    // After a move the readiness seen was the old origin's.
    if (originReady && !moved &&
        CopyAvailable(origin, browser, buffer, sizeof(buffer), true) != EC_OK) {
      return 0;
    }
  }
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

bool RunFilteredRelay(CProxyHttpServ* pServer, CHttpServConnection* pConnection,
                      CHttpRequest& request, const std::string& hostKey, uint16_t port,
                      std::string& response) {
  platform::Event done(/*manualReset=*/false);
  CRelayJob job;
  job.m_pServer = pServer;
  job.m_pConnection = pConnection;
  job.m_pRequest = &request;
  job.m_strHostKey = hostKey;
  job.m_nPort = port;
  job.m_pResponse = &response;
  job.m_pDoneEvent = &done;
  // This thread only waits for the job: on a pool thread it takes the job itself.
  if (!platform::RunLongWorkItemForWaiter([&job] { RelayJobProc(&job); })) return false;
  done.Wait(platform::kInfinite);
  return true;
}
