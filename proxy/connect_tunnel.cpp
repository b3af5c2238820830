#include "proxy/connect_tunnel.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "config/host_key.h"
#include "proxy/authority.h"
#include "proxy/control_command.h"
#include "proxy/request_decision.h"
#include "proxy/stream_relay.h"
#include "support/socket_util.h"
#include "support/string_util.h"
#include "tls/client_hello.h"
#include "tls/interceptor.h"

namespace {

const char kConnectEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// The URL a browser asked for inside an intercepted tunnel: an origin-form
// target gets "https://" and the host, with the port unless it is 443.
std::string InterceptedUrl(const std::string& host, uint16_t port, const std::string& target) {
  if (target.empty() || target[0] != '/') return target;
  const std::string authority = JoinHostPort(host, port);
  return "https://" + (port == 443 ? authority.substr(0, authority.rfind(':')) : authority) + target;
}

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

bool SplitConnectTarget(const std::string& target, std::string* host, uint16_t* port) {
  host->clear();
  *port = 0;
  std::string name, digits;
  bool hasPort = false;
  if (!SplitAuthority(target, &name, &digits, &hasPort) || !hasPort || name.empty()) return false;
  if (target[0] != '[') {
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= ' ' || byte == 0x7F || c == '/' || c == '@' || c == '\\' || c == '?' ||
          c == '#' || c == '%') {
        return false;
      }
    }
  }
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = StringToInt(digits);
  if (value < 1 || value > 65535) return false;
  *host = name;
  *port = static_cast<uint16_t>(value);
  return true;
}

CConnectDecision DecideConnect(const std::string& target, uint16_t listenPort,
                               const CFilterLists* lists, bool unfiltered) {
  CConnectDecision decision;
  if (!SplitConnectTarget(target, &decision.m_strHost, &decision.m_nPort)) return decision;
  decision.m_strHostKey = CanonicalHostKey(decision.m_strHost, EHT_UTF8);
  const std::string& hostKey = decision.m_strHostKey;
  // The proxy's own port on any loopback name: a tunnel there would reach
  // the proxy's own pages and commands unchecked.
  if (decision.m_nPort == listenPort &&
      (hostKey == "127.0.0.1" || hostKey == "localhost" || hostKey == "::1" ||
       hostKey == "0.0.0.0" || hostKey.compare(0, 4, "127.") == 0)) {
    return decision;
  }
  // Control names are answered by the proxy alone, never through a tunnel.
  if (IsControlHostForm(hostKey)) return decision;
  if (hostKey == kPageHost) {
    decision.m_eOutcome = ECO_PAGE;
    return decision;
  }
  if (lists == nullptr) {
    decision.m_eOutcome = ECO_NO_ANSWER;
    return decision;
  }
  decision.m_bFiltered = true;
  if (lists->m_bSystemMode && !unfiltered &&
      std::find(lists->m_vecConnectPorts.begin(), lists->m_vecConnectPorts.end(),
                decision.m_nPort) == lists->m_vecConnectPorts.end()) {
    decision.m_eVerdict = EDV_PORT;
    return decision;
  }
  switch (DecideHost(hostKey, *lists, unfiltered)) {
    case EHV_BLACK:
      decision.m_eOutcome = ECO_BLACK;
      decision.m_eVerdict = EDV_BLACK;
      decision.m_eList = EML_HOST;
      break;
    case EHV_DANGER:
      decision.m_eOutcome = ECO_DANGER;
      decision.m_eVerdict = EDV_DANGER;
      decision.m_eList = EML_HOST;
      break;
    case EHV_PASS:
    case EHV_OPEN:
      decision.m_eOutcome = ECO_TUNNEL;
      break;
  }
  return decision;
}

EConnectTunnelStart PeekConnectTunnelStart(SOCKET browser, SOCKET origin, uint32_t firstByteMs,
                                           uint32_t helloMs, const std::string& early,
                                           std::string* serverName) {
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
    if (woke <= 0) return ECTS_CLOSE;
    if (!ready[0]) return ECTS_OTHER;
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
      if (received == 0) return ECTS_CLOSE;
      if (received < 0 && platform::LastSocketError() != platform::kErrWouldBlock) {
        return ECTS_CLOSE;
      }
      if (received > 0) peeked = static_cast<size_t>(received);
      data.resize(start + peeked);
    }
    if (!data.empty() && deadline == Clock::time_point::max()) {
      deadline = Clock::now() + std::chrono::milliseconds(helloMs);
    }
    bool complete = false;  // told, one way or the other
    EConnectTunnelStart told = ECTS_OTHER;
    switch (tls::ReadClientHello(data, serverName)) {
      case tls::ECH_PARSED:
        return ECTS_TLS;
      case tls::ECH_MALFORMED:
        return ECTS_CLOSE;
      case tls::ECH_NEED_MORE:
        // An empty start can't happen here; a handshake waits for its hello.
        told = ECTS_CLOSE;
        break;
      case tls::ECH_NOT_TLS:
        switch (ReadHttpStart(data)) {
          case EHS_YES:
            return ECTS_HTTP;
          case EHS_NO:
            return ECTS_OTHER;
          case EHS_NEED_MORE:
            told = ECTS_HTTP;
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

namespace {

// A connect tunnel refused for `host` (the CONNECT host or the TLS server
// name): the block or danger redirect over TLS when interception is ready,
// else 403, or nothing once the 200 went out (`answered`).
void RefuseConnectTunnel(CHttpServConnection* pConnection, EHostVerdict verdict,
                         const std::string& host, uint16_t port,
                         const CConnectTunnelContext& context, bool answered) {
  const CFilterLists& lists = *context.m_pLists;
  const std::shared_ptr<tls::CInterceptor>& interceptor = context.m_pInterceptor;
  if (!interceptor || !interceptor->Ready()) {
    if (!answered) pConnection->SendRaw(PlainTextReply("403 Forbidden", "This site is blocked.\n"));
    return;
  }
  if (!answered && !pConnection->SendRaw(kConnectEstablished)) return;
  // The same answer as for plain HTTP: the block page, or the danger page
  // with the URL the browser asked for.
  interceptor->Serve(pConnection->m_hSocket, host, [&](const std::string& head) {
    CHttpRequest inner;
    ParseRequestHead(inner, head.substr(0, head.find("\r\n\r\n")));
    const std::string url = InterceptedUrl(host, port, inner.m_strUri);
    if (verdict == EHV_BLACK) return RedirectReply(BlockLocation(lists, kBlockListHost, url));
    const std::string location = DangerLocation(lists, url);
    return location.empty() ? std::string() : RedirectReply(location);
  });
}

// "CONNECT ombrel-page.invalid:port": the pages are served over plain HTTP
// only (their links and the visit link are http://), so a browser that
// asked for https:// is sent there, under the installation's CA; without
// interception the tunnel is refused like any the proxy can't open.
void AnswerPageHostTunnel(CHttpServConnection* pConnection, const CConnectTunnelContext& context) {
  const std::shared_ptr<tls::CInterceptor>& interceptor = context.m_pInterceptor;
  if (!interceptor || !interceptor->Ready()) {
    pConnection->SendRaw(PlainTextReply(
        "403 Forbidden", std::string("This page is served on http://") + kPageHost + "/ only.\n"));
    return;
  }
  if (!pConnection->SendRaw(kConnectEstablished)) return;
  interceptor->Serve(pConnection->m_hSocket, kPageHost, [](const std::string& head) {
    // The path and query as the origin-form target gives them; a head that
    // does not read as one request goes to the front page.
    CRequestReading reading;
    const bool read = ReadRequestHead(head, &reading) == 0 && !reading.m_strTarget.empty() &&
                      reading.m_strTarget[0] == '/';
    return RedirectReply(std::string("http://") + kPageHost + (read ? reading.m_strTarget : "/"));
  });
}

}  // namespace

void RunConnectTunnel(CHttpServConnection* pConnection, const CHttpRequest& request,
                      const CConnectTunnelContext& context) {
  const CConnectDecision decision = DecideConnect(request.m_strUri, context.m_nListenPort,
                                                  context.m_pLists.get(), context.m_bUnfiltered);
  const auto record = [&context](EDecisionVerdict verdict, EMatchedList list,
                                 const std::string& host) {
    if (context.m_record) context.m_record(verdict, list, host);
  };
  // A tunnel let through is told once its ClientHello passed too.
  if (decision.m_bFiltered && decision.m_eOutcome != ECO_TUNNEL) {
    record(decision.m_eVerdict, decision.m_eList, decision.m_strHostKey);
  }
  switch (decision.m_eOutcome) {
    case ECO_NO_ANSWER:
      return;
    case ECO_REFUSE:
      pConnection->SendRaw(PlainTextReply("403 Forbidden", "This tunnel is not allowed.\n"));
      return;
    case ECO_BLACK:
    case ECO_DANGER:
      RefuseConnectTunnel(pConnection, decision.m_eOutcome == ECO_BLACK ? EHV_BLACK : EHV_DANGER,
                          decision.m_strHostKey, decision.m_nPort, context, /*answered=*/false);
      return;
    case ECO_PAGE:
      AnswerPageHostTunnel(pConnection, context);
      return;
    case ECO_TUNNEL:
      break;
  }

  const platform::SOCKET browser = pConnection->m_hSocket;
  platform::SOCKET origin = platform::INVALID_SOCKET;
  if (!ConnectToOrigin(&origin, decision.m_strHostKey, decision.m_nPort)) {
    pConnection->SendRaw(PlainTextReply("502 Bad Gateway", "The server can't be reached.\n"));
    return;
  }
  if (!pConnection->SendRaw(kConnectEstablished)) {
    platform::CloseSocket(origin);
    return;
  }
  // Bytes that came with the CONNECT head were read with it: they are the
  // tunnel's first bytes, the rest of them still in the socket. What they
  // start decides how the tunnel is watched.
  const std::string& early = pConnection->m_strNext;
  std::string serverName;
  const EConnectTunnelStart start = PeekConnectTunnelStart(
      browser, origin, context.m_nIdleMs, context.m_nHelloMs, early, &serverName);
  if (start == ECTS_CLOSE) {
    platform::CloseSocket(origin);
    return;
  }
  // A client that names another server in its ClientHello than the one it
  // asked the tunnel for is decided by that name too: it could otherwise
  // reach a black host through an allowed one that shares its address.
  if (start == ECTS_TLS && !serverName.empty()) {
    const std::string nameKey = CanonicalHostKey(serverName, EHT_UTF8);
    if (nameKey != decision.m_strHostKey) {
      const EHostVerdict verdict = DecideHost(nameKey, *context.m_pLists, context.m_bUnfiltered);
      if (verdict == EHV_BLACK || verdict == EHV_DANGER) {
        record(verdict == EHV_BLACK ? EDV_BLACK : EDV_DANGER, EML_HOST, nameKey);
        platform::CloseSocket(origin);
        RefuseConnectTunnel(pConnection, verdict, nameKey, decision.m_nPort, context,
                            /*answered=*/true);
        return;
      }
    }
  }
  record(EDV_ALLOWED, EML_NONE, decision.m_strHostKey);
  SetNoDelay(browser, true);
  SetNoDelay(origin, true);
  if (start == ECTS_HTTP) {
    // Plain HTTP through the tunnel: every head is decided as in a
    // pass-through, and goes to the origin the CONNECT named.
    CTunnelRouter router(context.m_decider, decision.m_strHostKey, decision.m_nPort,
                         /*fixedOrigin=*/true);
    std::string label = JoinHostPort(decision.m_strHostKey, decision.m_nPort);
    TunnelLoop(browser, origin, label, std::string(), router, early, context.m_answer);
  } else if (early.empty() || SendWhole(origin, early)) {
    // TLS records copied, not spliced: they arrive as many small socket
    // buffers, which a pipe moves one by one. Measured here, 10 MiB through
    // a tunnel ran at 0.79-0.81 of direct copied and 0.70-0.77 spliced
    // (bench/https_load.sh); plain responses, which arrive in whole pages,
    // go the other way.
    StreamRelay(origin, browser, std::string(), context.m_nIdleMs, kConnectReadSize,
                /*splice=*/false);
  }
  if (origin != platform::INVALID_SOCKET) platform::CloseSocket(origin);
}
