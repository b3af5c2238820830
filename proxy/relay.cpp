#include "proxy/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "config/proxy_config.h"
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

// Copies what `from` has to `to`, after a wait that saw `from` readable: one
// read, and while reads fill the whole buffer (more is most likely waiting)
// further reads that don't wait, a bounded number of them so that the other
// direction is not held up. With `batch` (for a `to` that has Nagle's rule
// off), the sends of one round tell the kernel more follows, so it sends
// full segments instead of one per read, and the round ends with a push.
// False when `from` ended or failed, or a send to `to` failed.
bool CopyAvailable(SOCKET from, SOCKET to, char* buffer, size_t size, bool batch) {
  bool held = false;  // sent with "more follows" and not pushed yet
  for (int round = 0; round < kStreamReadsPerWake; ++round) {
    const int received = platform::Recv(from, buffer, static_cast<int>(size),
                                        round == 0 ? 0 : platform::kMsgDontWait);
    if (received < 0 && round > 0 && platform::LastSocketError() == platform::kErrWouldBlock) {
      break;
    }
    if (received <= 0) {
      if (held) SetNoDelay(to, true);
      return false;
    }
    const bool full = static_cast<size_t>(received) == size;
    const bool more = batch && full && round + 1 < kStreamReadsPerWake;
    if (SendAll(to, buffer, received, more ? platform::kMsgMore : 0) != received) return false;
    held = more;
    if (!full) break;
  }
  // Turning Nagle's rule off again sends what "more follows" held back.
  if (held) SetNoDelay(to, true);
  return true;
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

// "host[:port]" taken apart the way a Host value is (SplitAuthority), the
// host without IPv6 brackets. False for a value that names no server and
// for a port outside 1..65535, which a 16-bit cut would turn into some other
// port.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
  std::string portText;
  bool hasPort = false;
  if (!SplitAuthority(text, host, &portText, &hasPort)) return false;
  const int value = hasPort ? StringToInt(portText) : kDefaultPort;
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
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
std::string Relay(CHttpRequest& request, SOCKET browser) {
  const auto hostEntry = request.m_mapHeaders.find("Host");
  std::string host;
  uint16_t port = 0;
  const bool portValid = SplitHostPort(
      hostEntry == request.m_mapHeaders.end() ? std::string() : hostEntry->second, &host, &port);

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
  if (!portValid || !ConnectOrigin(&origin.m_hSocket, host, port)) return {};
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
        length = StringToInt(GetHeaderValue(head, "Content-Length", ""));
        if (length > 0 && static_cast<uint32_t>(length) <= kStreamThreshold) {
          response.reserve(headLength + static_cast<size_t>(length));
        }
        if (!BodyComplete(length, response.size() - headLength)) {
          const std::string type = GetHeaderValue(head, "Content-Type", "");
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
        GetHeaderValue(head, "Content-Type", "").find("text/html") != std::string::npos) {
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
  *pJob->m_pResponse = Relay(*pJob->m_pRequest, browser);
  // The last touch of the job: once the event is set, the pipeline frees it.
  pJob->m_pDoneEvent->Set();
  return 0;
}

bool ConnectToOrigin(SOCKET* origin, const std::string& host, uint16_t port) {
  return ConnectOrigin(origin, host, port);
}

bool PeekClientHello(SOCKET browser, SOCKET origin, uint32_t timeoutMs, const std::string& early,
                     std::string* serverName) {
  serverName->clear();
  // Peeking keeps the bytes in the socket; while a ClientHello is incomplete
  // the socket stays readable, so the wait for its next piece is a short
  // sleep, bounded by the time-out, rather than a wait for readiness.
  constexpr auto kPieceWait = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // `early` first, then room for what the socket holds, up to the limit.
  const size_t start = std::min(early.size(), tls::kMaxClientHelloBytes);
  std::string data = early.substr(0, start);
  data.resize(tls::kMaxClientHelloBytes, '\0');
  size_t seen = 0;  // bytes peeked
  if (start > 0) {
    const tls::EClientHello result =
        tls::ReadClientHello(std::string_view(data.data(), start), serverName);
    if (result != tls::ECH_NEED_MORE || start >= data.size()) {
      if (result != tls::ECH_PARSED) serverName->clear();
      return true;
    }
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto left = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    if (seen > 0) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPieceWait, deadline - now));
    } else {
      // Nothing yet: wait for the client, or for an origin that speaks first
      // (a protocol whose server opens the talk is no TLS).
      const SOCKET sockets[2] = {browser, origin};
      bool ready[2] = {false, false};
      const int count = origin == INVALID_SOCKET ? 1 : 2;
      const int woke = platform::SelectReadable(sockets, ready, count, left);
      if (woke < 0) return false;
      if (woke == 0) return true;
      if (!ready[0]) return true;
    }
    const int received =
        platform::Recv(browser, data.data() + start, static_cast<int>(data.size() - start),
                       platform::kMsgPeek | platform::kMsgDontWait);
    if (received < 0 && platform::LastSocketError() == platform::kErrWouldBlock) continue;
    if (received <= 0) return false;
    seen = static_cast<size_t>(received);
    const tls::EClientHello result =
        tls::ReadClientHello(std::string_view(data.data(), start + seen), serverName);
    if (result != tls::ECH_NEED_MORE || start + seen >= data.size()) {
      if (result != tls::ECH_PARSED) serverName->clear();
      return true;
    }
    if (origin != INVALID_SOCKET && platform::WaitReadable(origin, 0) > 0) {
      serverName->clear();
      return true;
    }
  }
}

void PassThrough(SOCKET browser, const std::string& host, uint16_t port,
                 const std::string& initial, const std::string& next,
                 const CTunnelRouter::Decider& decider, const TunnelAnswer& answer) {
  std::string label = JoinHostPort(host, port);
  SOCKET origin = INVALID_SOCKET;
  if (!ConnectOrigin(&origin, host, port)) return;
  SetNoDelay(browser, true);
  CTunnelRouter router(decider, host, port);
  TunnelLoop(browser, origin, label, initial, router, next, answer);
  if (origin != INVALID_SOCKET) platform::CloseSocket(origin);
}

bool RewriteTunnelHead(std::string& head, std::string& hostText) {
  // Only the request target holds the URL: cut anywhere else, the head
  // would lose lines or words and send the origin a target that was never
  // decided.
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const size_t target = head.find(' ') + 1;  // 0 when there is no blank
  const size_t targetEnd = std::min(head.find(' ', target), lineEnd);
  const bool found = target != 0 && target < lineEnd &&
                     head.compare(target, 7, "http://") == 0 &&
                     head.find('/', target + 7) < targetEnd;
  if (found) {
    const size_t slash = head.find('/', target + 7);
    hostText = head.substr(target + 7, slash - target - 7);
    head.erase(target, slash - target);
  }
  RenameHeader(head, "Proxy-Connection", "Connection");
  std::string host, port;
  bool hasPort = false;
  if (SplitAuthority(hostText, &host, &port, &hasPort) && !hasPort) hostText += ":80";
  return found;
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
        for (;;) {
          bool ready = false;
          if (platform::SelectReadable(&origin, &ready, 1, idleMs) <= 0 ||
              !CopyAvailable(origin, browser, buffer, sizeof(buffer), true)) {
            break;
          }
        }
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

  for (;;) {
    const SOCKET sockets[2] = {browser, origin};
    bool ready[2] = {false, false};
    const int count = browser == origin ? 1 : 2;
    if (platform::SelectReadable(sockets, ready, count, idleMs) <= 0) return 0;
    const bool browserReady = ready[0];
    const bool originReady = count == 1 ? ready[0] : ready[1];

    moved = false;
    if (browserReady) {
      const int received = platform::Recv(browser, buffer, sizeof(buffer), 0);
      if (received <= 0) return 0;
      if (!route(std::string(buffer, static_cast<size_t>(received)))) return 0;
    }
    // After a move the readiness seen was the old origin's.
    if (originReady && !moved && !CopyAvailable(origin, browser, buffer, sizeof(buffer), true)) {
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
      if (!CopyAvailable(sockets[i], sockets[count - 1 - i], buffer.get(), size, toBrowser)) {
        return 0;
      }
    }
  }
}

bool RunFilteredRelay(CProxyHttpServ* pServer, CHttpServConnection* pConnection,
                      CHttpRequest& request, std::string& response) {
  platform::Event done(/*manualReset=*/false);
  CRelayJob job;
  job.m_pServer = pServer;
  job.m_pConnection = pConnection;
  job.m_pRequest = &request;
  job.m_pResponse = &response;
  job.m_pDoneEvent = &done;
  // This thread only waits for the job: on a pool thread it takes the job itself.
  if (!platform::RunLongWorkItemForWaiter([&job] { RelayJobProc(&job); })) return false;
  done.Wait(platform::kInfinite);
  return true;
}
