#include "proxy/proxy_http_serv.h"

#include <memory>

#include "config/proxy_config.h"
#include "platform/url.h"
#include "proxy/relay.h"
#include "proxy/request_serialize.h"
#include "support/string_util.h"
#include "support/text_convert.h"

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

const char* const kMediaExtensions[] = {".mp4", ".mp3", ".avi", ".flv", ".mpg",  ".wmv",
                                        ".wma", ".swf", ".mov", ".asf", ".mpeg", ".rmvb",
                                        ".rm",  ".mkv", ".png", ".gif", ".jpg",  ".bmp"};

std::string Redirect(const std::string& target) {
  return "HTTP/1.1 302 Moved Temporarily\r\nLocation: " + std::string(target.c_str()) +
         "\r\nConnection: close\r\n\r\n";
}

std::string ControlName(const char* word) {
  return std::string(kControlHostPrefix) + word + kControlHostSuffix;
}

CHttpResponse* StatusResponse(const char* status, const std::string& body) {
  auto* response = new CHttpResponse;
  response->m_strStatus = status;
  response->m_strBody = body;
  return response;
}

}  // namespace

bool IsMediaPath(const std::string& path) {
  if (path.size() < 4) return false;
  const std::string lower = ToLowerAscii(path);
  for (const char* ext : kMediaExtensions) {
    const std::string e(ext);
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

std::string GetUrlHost(const std::string& url) {
  const size_t start = url.find("//");
  if (start == std::string::npos) return url;
  const size_t end = url.find('/', start + 2);
  return url.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

bool CProxyHttpServ::OnRequest(CHttpServConnection* pConnection) {
  CHttpRequest request = pConnection->m_request;
  const auto hostIt = request.m_mapHeaders.find("Host");
  const std::string hostValue = hostIt == request.m_mapHeaders.end() ? "" : hostIt->second;

  const std::string port = UIntToString(m_nPort);
  if (hostValue == "127.0.0.1:" + port || hostValue == "localhost:" + port) {
    return pConnection->SendResponse(MakeLocalResponse(request, 0));
  }

  const size_t colon = hostValue.find(':');
  const int portNumber =
      colon == std::string::npos ? kDefaultPort : StringToInt(hostValue.substr(colon + 1));
  // A port outside 1..65535 names no server: port 0 makes the connect fail,
  // where cutting it to 16 bits would reach some other port.
  const uint16_t hostPort =
      portNumber >= 1 && portNumber <= 65535 ? static_cast<uint16_t>(portNumber) : 0;
  const std::string hostKey = ToLowerAscii(hostValue.substr(0, colon));
  const std::string urlKey = ToLowerAscii("http://" + hostValue + request.m_strPath);

  if (hostKey.find(kControlHostPrefix) != std::string::npos &&
      HandleControlCommand(pConnection, hostKey) == 1) {
    return true;
  }
  if (g_pConfig == nullptr) return true;

  int paused = 0;
  const std::shared_ptr<const CFilterLists> lists = g_pConfig->Snapshot(&paused);

  auto passThrough = [&] {
    std::string text;
    SerializeRequest(request, text, /*raw=*/true);
    PassThrough(pConnection->m_hSocket, hostKey, hostPort, text);
    return true;
  };

  if (paused) return passThrough();
  if (hostKey == kExemptHost1 || hostKey == kExemptHost2 ||
      MatchDomain(lists->m_setWhiteHost, hostKey) ||
      MatchDomain(lists->m_setTmpWhiteHost, hostKey)) {
    return passThrough();
  }

  const auto refererIt = request.m_mapHeaders.find("Referer");
  const std::string refererHost =
      refererIt == request.m_mapHeaders.end() ? "" : GetUrlHost(refererIt->second);
  if (refererHost.empty() || !MatchDomain(lists->m_setWhiteHost, refererHost)) {
    if (MatchExact(lists->m_setDangerImgUrl, urlKey)) {
      const std::string& gif = lists->m_strDangerGif.str();
      pConnection->SendRaw(FormatString(
          "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/gif\r\nConnection: "
          "close\r\n\r\n",
          static_cast<int>(gif.size())));
      pConnection->SendRaw(gif);
      return true;
    }
  }

  const std::string targetKey = ToLowerAscii(request.m_strUri);
  if (MatchSubstring(lists->m_setBlackUrl, targetKey) ||
      MatchDomain(lists->m_setBlackHost, hostKey)) {
    pConnection->SendRaw(Redirect(lists->m_strRedirectUrl));
    return true;
  }
  if (MatchSubstring(lists->m_setDangerUrl, targetKey) ||
      MatchDomain(lists->m_setDangerHost, hostKey)) {
    if (lists->m_strDangerRedirectUrl.empty()) return true;
    pConnection->SendRaw(Redirect(lists->m_strDangerRedirectUrl.str() +
                                  "?allow_visit_danger=" + lists->m_strAllowVisitDanger.str() +
                                  "&" + UrlEncode(request.m_strUri)));
    return true;
  }

  if (IsMediaPath(request.m_strPath)) return passThrough();

  // A job the pool refused answers nothing.
  std::string response;
  if (RunFilteredRelay(this, pConnection, request, response) && !response.empty()) {
    pConnection->SendRaw(response);
  }
  return true;
}

int CProxyHttpServ::HandleControlCommand(CHttpServConnection* pConnection,
                                         const std::string& hostKey) {
  CHttpRequest request = pConnection->m_request;
  if (hostKey == ControlName("update")) {
    request.m_strPath = "/update";
    pConnection->SendResponse(MakeLocalResponse(request, 0));
  } else if (hostKey == ControlName("quit")) {
    pConnection->SendResponse(StatusResponse("200 OK", FormatString(kQuitLinkPage, m_nPort)));
  } else if (hostKey == ControlName("pause") || hostKey == ControlName("resume")) {
    const bool pause = hostKey == ControlName("pause");
    if (g_pConfig != nullptr) {
      CLockRerav guard(g_pConfig->m_lock);
      g_pConfig->m_bPaused = pause ? 1 : 0;
    }
    pConnection->SendResponse(StatusResponse("200 OK", pause ? "pause" : "resume"));
  } else if (hostKey == ControlName("ping")) {
    pConnection->SendResponse(StatusResponse("200 OK", "ping"));
  } else if (hostKey == ControlName("set_allow_visit_danger") ||
             hostKey == ControlName("set_not_allow_visit_danger")) {
    const bool allow = hostKey == ControlName("set_allow_visit_danger");
    if (g_pConfig != nullptr) {
      CLockRerav guard(g_pConfig->m_lock);
      g_pConfig->m_lists.m_strAllowVisitDanger = allow ? "on" : "off";
      if (!allow) g_pConfig->m_lists.m_setTmpWhiteHost.Clear();
      g_pConfig->Save();
    }
  } else if (hostKey == ControlName("tmp_white")) {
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
