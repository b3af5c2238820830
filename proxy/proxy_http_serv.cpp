#include "proxy/proxy_http_serv.h"

#include <memory>

#include "config/host_key.h"
#include "config/proxy_config.h"
#include "platform/internet_settings.h"
#include "platform/url.h"
#include "proxy/product_client.h"
#include "proxy/relay.h"
#include "proxy/request_serialize.h"
#include "support/file_util.h"
#include "support/process_util.h"
#include "support/socket_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"
#include "tls/interceptor.h"

platform::HWND g_hMainWnd = nullptr;

namespace {

const char kUpdatePage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><h1>OK</h1><p>The proxy server's configuration updated successfully.</p><hr>"
    "<address>HttpServ By TLVN</address></body></html>";
const char kQuitPage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><h1>QUIT</h1><p>The proxy server is closing.</p><hr>"
    "<address>HttpServ By TLVN</address></body></html>";
const char kQuitLinkPage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><a href=http://127.0.0.1:%d/quit>Quit</a><hr>"
    "<address>HttpServ By TLVN</address></body></html>";

std::string Redirect(const std::string& target) {
  return "HTTP/1.1 302 Moved Temporarily\r\nLocation: " + std::string(target.c_str()) +
         "\r\nConnection: close\r\n\r\n";
}

CHttpResponse* StatusResponse(const char* status, const std::string& body) {
  auto* response = new CHttpResponse;
  response->m_strStatus = status;
  response->m_strBody = body;
  return response;
}


// The answer to a loosening request from a client that is not one of the
// product's programs.
std::string RefusedReply() {
  const std::string body =
      "Refused: this command is accepted only from the programs of Ombrel.\n";
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer to a CONNECT that opens no tunnel.
std::string ConnectReply(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const char kConnectEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// The URL a browser asked for inside an intercepted tunnel: an origin-form
// target gets "https://" and the host, with the port unless it is 443.
std::string InterceptedUrl(const std::string& host, uint16_t port, const std::string& target) {
  if (target.empty() || target[0] != '/') return target;
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + name + (port == 443 ? std::string() : ":" + UIntToString(port)) + target;
}

}  // namespace

void CProxyHttpServ::UpdateInterception() {
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot();
  if (!lists || !lists->m_bHttpsIntercept) return;
  std::lock_guard<std::mutex> init(m_interceptorInitMutex);
  {
    std::lock_guard<std::mutex> guard(m_interceptorMutex);
    if (m_pInterceptor) return;
  }
  std::string dir = m_strCaDirForTesting;
  if (dir.empty()) {
    dir = platform::OmbrelConfigDir();
    if (!dir.empty()) dir += "ca/";
  }
  auto interceptor = std::make_shared<tls::CInterceptor>();
  if (dir.empty() || !interceptor->Init(dir)) {
    DebugTrace(
        "CProxyHttpServ::UpdateInterception() - no CA in %s (%s): refused https "
        "hosts get 403",
        dir.empty() ? "(no folder: HOME unset)" : dir.c_str(), interceptor->LastError().c_str());
    return;
  }
  std::lock_guard<std::mutex> guard(m_interceptorMutex);
  m_pInterceptor = std::move(interceptor);
}

std::shared_ptr<tls::CInterceptor> CProxyHttpServ::Interceptor() {
  std::lock_guard<std::mutex> guard(m_interceptorMutex);
  return m_pInterceptor;
}

void CProxyHttpServ::HandleConnect(CHttpServConnection* pConnection, const CHttpRequest& request) {
  int paused = 0;
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot(&paused);
  const CConnectDecision decision =
      DecideConnect(request.m_strUri, m_nPort, lists.get(), paused != 0);
  switch (decision.m_eOutcome) {
    case ECO_NO_ANSWER:
      return;
    case ECO_REFUSE:
      pConnection->SendRaw(ConnectReply("403 Forbidden", "This tunnel is not allowed.\n"));
      return;
    case ECO_BLACK:
    case ECO_DANGER:
      RefuseTunnel(pConnection, decision.m_eOutcome == ECO_BLACK ? EHV_BLACK : EHV_DANGER,
                   decision.m_strHostKey, decision.m_nPort, *lists, /*answered=*/false);
      return;
    case ECO_TUNNEL:
      break;
  }

  const platform::SOCKET browser = pConnection->m_hSocket;
  platform::SOCKET origin = platform::INVALID_SOCKET;
  if (!ConnectToOrigin(&origin, decision.m_strHostKey, decision.m_nPort)) {
    pConnection->SendRaw(ConnectReply("502 Bad Gateway", "The server can't be reached.\n"));
    return;
  }
  std::string serverName;
  // Bytes that came with the CONNECT head were read with it: they are the
  // tunnel's first bytes, the rest of them still in the socket.
  const std::string& early = pConnection->m_strNext;
  if (!pConnection->SendRaw(kConnectEstablished) ||
      !PeekClientHello(browser, origin, m_nClientHelloTimeoutMs, early, &serverName)) {
    platform::CloseSocket(origin);
    return;
  }
  // A client that names another server in its ClientHello than the one it
  // asked the tunnel for is decided by that name too: it could otherwise
  // reach a black host through an allowed one that shares its address.
  if (!serverName.empty()) {
    const std::string nameKey = CanonicalHostKey(serverName, EHT_UTF8);
    if (nameKey != decision.m_strHostKey) {
      const EHostVerdict verdict = DecideHost(nameKey, *lists, paused != 0);
      if (verdict == EHV_BLACK || verdict == EHV_DANGER) {
        platform::CloseSocket(origin);
        RefuseTunnel(pConnection, verdict, nameKey, decision.m_nPort, *lists,
                     /*answered=*/true);
        return;
      }
    }
  }
  SetNoDelay(browser, true);
  SetNoDelay(origin, true);
  if (early.empty() || SendAll(origin, early.data(), static_cast<int>(early.size()), 0) ==
                           static_cast<int>(early.size())) {
    StreamRelay(origin, browser, std::string(), m_nTunnelIdleMs, kConnectReadSize);
  }
  platform::CloseSocket(origin);
}

void CProxyHttpServ::RefuseTunnel(CHttpServConnection* pConnection, EHostVerdict verdict,
                                  const std::string& host, uint16_t port, const CFilterLists& lists,
                                  bool answered) {
  const std::shared_ptr<tls::CInterceptor> interceptor =
      lists.m_bHttpsIntercept ? Interceptor() : nullptr;
  if (!interceptor || !interceptor->Ready()) {
    if (!answered) {
      pConnection->SendRaw(ConnectReply("403 Forbidden", "This site is blocked.\n"));
    }
    return;
  }
  if (!answered && !pConnection->SendRaw(kConnectEstablished)) return;
  // The same answer as for plain HTTP: the block page, or the danger page
  // with the URL the browser asked for.
  interceptor->Serve(pConnection->m_hSocket, host, [&](const std::string& head) {
    if (verdict == EHV_BLACK) return Redirect(lists.m_strRedirectUrl.str());
    CHttpRequest inner;
    ParseRequestHead(inner, head.substr(0, head.find("\r\n\r\n")));
    const std::string location = DangerLocation(lists, InterceptedUrl(host, port, inner.m_strUri));
    return location.empty() ? std::string() : Redirect(location);
  });
}

CRequestDecision CProxyHttpServ::Decide(const CHttpRequest& request,
                                        const std::string& hostValue) {
  int paused = 0;
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot(&paused);
  return DecideRequest(request, hostValue, m_nPort, lists.get(), paused != 0);
}

bool CProxyHttpServ::IsProductClient(platform::SOCKET s) {
  if (m_productClientCheck) return m_productClientCheck(s);
  return IsProductProgramClient(s, m_nParentPid.load(), GetModuleDir());
}

bool CProxyHttpServ::OnRequest(CHttpServConnection* pConnection) {
  CHttpRequest request = pConnection->m_request;
  if (request.m_strMethod == "CONNECT") {
    HandleConnect(pConnection, request);
    return true;
  }
  const auto hostIt = request.m_mapHeaders.find("Host");
  const std::string hostValue = hostIt == request.m_mapHeaders.end() ? "" : hostIt->second;
  const CRequestDecision decision = Decide(request, hostValue);

  if (decision.m_eOutcome == ERO_PASS_THROUGH) {
    std::string text;
    SerializeRequest(request, text, /*raw=*/true);
    // Every further request on the connection is decided like this one.
    PassThrough(
        pConnection->m_hSocket, decision.m_strHostKey, decision.m_nPort, text,
        pConnection->m_strNext,
        [this](const CHttpRequest& next, const std::string& nextHost) {
          return Decide(next, nextHost);
        },
        [this, pConnection](const CTunnelStep& step) {
          if (step.m_eKind == CTunnelStep::ETS_REFUSE) {
            pConnection->SendRaw(FramingErrorReply(step.m_nFramingError));
          } else {
            Answer(pConnection, step.m_request, step.m_decision);
          }
        });
    return true;
  }
  if (decision.m_eOutcome == ERO_RELAY) {
    // A job the pool refused answers nothing.
    std::string response;
    if (RunFilteredRelay(this, pConnection, request, response) && !response.empty()) {
      pConnection->SendRaw(response);
    }
    return true;
  }
  return Answer(pConnection, request, decision);
}

bool CProxyHttpServ::Answer(CHttpServConnection* pConnection, const CHttpRequest& request,
                            const CRequestDecision& decision) {
  if (decision.m_bProductOnly && !IsProductClient(pConnection->m_hSocket)) {
    DebugTrace("CProxyHttpServ::Answer() - refused %s%s from a client outside the product's "
               "programs",
               decision.m_eOutcome == ERO_CONTROL ? "the control command " : "the own page ",
               decision.m_eOutcome == ERO_CONTROL ? decision.m_strCommand.c_str()
                                                  : request.m_strPath.c_str());
    pConnection->SendRaw(RefusedReply());
    return true;
  }
  switch (decision.m_eOutcome) {
    case ERO_LOCAL_PAGE:
      return pConnection->SendResponse(MakeLocalResponse(request, 0));
    case ERO_CONTROL:
      RunControlCommand(pConnection, request, decision.m_strHostKey);
      return true;
    case ERO_GIF: {
      const std::string& gif = decision.m_strGif.str();
      pConnection->SendRaw(FormatString(
          "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/gif\r\nConnection: "
          "close\r\n\r\n",
          static_cast<int>(gif.size())));
      pConnection->SendRaw(gif);
      return true;
    }
    case ERO_REDIRECT:
      pConnection->SendRaw(Redirect(decision.m_strLocation));
      return true;
    case ERO_NO_ANSWER:
    case ERO_PASS_THROUGH:
    case ERO_RELAY:
      return true;
  }
  return true;
}

int CProxyHttpServ::HandleControlCommand(CHttpServConnection* pConnection,
                                         const std::string& hostKey) {
  return RunControlCommand(pConnection, pConnection->m_request, hostKey);
}

int CProxyHttpServ::RunControlCommand(CHttpServConnection* pConnection,
                                      const CHttpRequest& original, const std::string& hostKey) {
  CHttpRequest request = original;
  if (hostKey == ControlHostName("update")) {
    request.m_strPath = "/update";
    pConnection->SendResponse(MakeLocalResponse(request, 0));
  } else if (hostKey == ControlHostName("quit")) {
    pConnection->SendResponse(StatusResponse("200 OK", FormatString(kQuitLinkPage, m_nPort)));
  } else if (hostKey == ControlHostName("pause") || hostKey == ControlHostName("resume")) {
    const bool pause = hostKey == ControlHostName("pause");
    if (g_pConfig != nullptr) {
      CLockRerav guard(g_pConfig->m_lock);
      g_pConfig->m_bPaused = pause ? 1 : 0;
    }
    pConnection->SendResponse(StatusResponse("200 OK", pause ? "pause" : "resume"));
  } else if (hostKey == ControlHostName("ping")) {
    pConnection->SendResponse(StatusResponse("200 OK", "ping"));
  } else if (hostKey == ControlHostName("set_allow_visit_danger") ||
             hostKey == ControlHostName("set_not_allow_visit_danger")) {
    const bool allow = hostKey == ControlHostName("set_allow_visit_danger");
    if (g_pConfig != nullptr) {
      CLockRerav guard(g_pConfig->m_lock);
      g_pConfig->m_lists.m_strAllowVisitDanger = allow ? "on" : "off";
      if (!allow) g_pConfig->m_lists.m_setTmpWhiteHost.Clear();
      g_pConfig->Save();
    }
  } else if (hostKey == ControlHostName("tmp_white")) {
    const size_t question = request.m_strUri.find('?');
    if (question == std::string::npos || question + 1 == request.m_strUri.size()) return 1;
    const std::string target = request.m_strUri.substr(question + 1);
    platform::ParsedUrl url;
    if (platform::ParseUrl(target, &url) && g_pConfig != nullptr) {
      CLockRerav guard(g_pConfig->m_lock);
      g_pConfig->m_lists.m_setTmpWhiteHost.Insert(url.server);
    }
    pConnection->SendRaw(Redirect(target));
  } else {
    return 0;
  }
  return 1;
}

CHttpResponse* CProxyHttpServ::MakeLocalResponse(const CHttpRequest& request, int code) {
  if (code == 0 && request.m_strPath == "/update") {
    if (g_pConfig != nullptr) g_pConfig->Load();
    UpdateInterception();
    return StatusResponse("200 OK", kUpdatePage);
  }
  if (code == 0 && request.m_strPath == "/quit") {
    if (g_hMainWnd != nullptr) platform::PostMessage(g_hMainWnd, platform::WM_QUIT, 0, 0);
    return StatusResponse("200 OK", kQuitPage);
  }
  // Files of the program's folder and the 404 and 500 pages are the server's.
  if (code == 0 || code == 404 || code == 500) return BuildResponse(request, code);
  return new CHttpResponse;
}
