#include "proxy/request_decision.h"

#include "config/host_key.h"
#include "config/url_key.h"
#include "platform/net.h"
#include "platform/public_suffix.h"
#include "platform/url.h"
#include "proxy/relay.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char* const kMediaExtensions[] = {".mp4", ".mp3", ".avi", ".flv", ".mpg",  ".wmv",
                                        ".wma", ".swf", ".mov", ".asf", ".mpeg", ".rmvb",
                                        ".rm",  ".mkv", ".png", ".gif", ".jpg",  ".bmp"};

// The control words in the order they are tested, and whether each loosens
// the filter (tmp_white is judged by its URL).
const struct {
  const char* word;
  bool loosens;
} kControlWords[] = {{"update", true},
                     {"quit", false},
                     {"pause", true},
                     {"resume", false},
                     {"ping", false},
                     {"set_allow_visit_danger", true},
                     {"set_not_allow_visit_danger", false},
                     {"tmp_white", true}};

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

std::string ControlHostName(const std::string& word) {
  return kControlHostPrefix + word + kControlHostSuffix;
}

bool SplitAuthority(const std::string& text, std::string* host, std::string* portText,
                    bool* hasPort) {
  host->clear();
  portText->clear();
  *hasPort = false;
  size_t hostEnd = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    const std::string inside = text.substr(1, close - 1);
    platform::IpAddress address;
    // Only an IPv6 address belongs in brackets; a zone ("%eth0") names an
    // interface of this machine, never a server of the web.
    if (inside.find(':') == std::string::npos || !platform::ParseIpAddress(inside, &address)) {
      return false;
    }
    *host = inside;
    hostEnd = close + 1;
    if (hostEnd < text.size() && text[hostEnd] != ':') return false;
  } else {
    hostEnd = text.find(':');
    // A second colon: an IPv6 address without its brackets.
    if (hostEnd != std::string::npos && text.find(':', hostEnd + 1) != std::string::npos) {
      return false;
    }
    *host = text.substr(0, hostEnd);
    if (host->find_first_of("[]") != std::string::npos) return false;
  }
  if (hostEnd < text.size()) {
    *hasPort = true;
    *portText = text.substr(hostEnd + 1);
  }
  return true;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + UIntToString(port);
}

void SplitHostValue(const std::string& hostValue, std::string* hostKey, uint16_t* port,
                    uint16_t defaultPort) {
  std::string host, portText;
  bool hasPort = false;
  if (!SplitAuthority(hostValue, &host, &portText, &hasPort)) {
    // Names no server: keyed by the text before the first ":", port 0.
    *hostKey = CanonicalHostKey(hostValue.substr(0, hostValue.find(':')), EHT_UTF8);
    *port = 0;
    return;
  }
  const int portNumber = hasPort ? StringToInt(portText) : defaultPort;
  // A port outside 1..65535 names no server: port 0 makes the connect fail,
  // where cutting it to 16 bits would reach some other port.
  *port = portNumber >= 1 && portNumber <= 65535 ? static_cast<uint16_t>(portNumber) : 0;
  // An IPv6 address comes out lower-cased, as any ASCII host does.
  *hostKey = CanonicalHostKey(host, EHT_UTF8);
}

EHostVerdict DecideHost(const std::string& hostKey, const CFilterLists& lists, bool paused) {
  if (paused) return EHV_PASS;
  if (hostKey == kExemptHost1 || hostKey == kExemptHost2 ||
      MatchDomain(lists.m_setWhiteHost, hostKey) || MatchDomain(lists.m_setTmpWhiteHost, hostKey)) {
    return EHV_PASS;
  }
  if (MatchDomain(lists.m_setBlackHost, hostKey)) return EHV_BLACK;
  if (MatchDomain(lists.m_setDangerHost, hostKey) &&
      !MatchDomain(lists.m_setTmpDangerHost, hostKey)) {
    return EHV_DANGER;
  }
  return EHV_OPEN;
}

std::string DangerLocation(const CFilterLists& lists, const std::string& url) {
  if (lists.m_strDangerRedirectUrl.empty()) return {};
  return lists.m_strDangerRedirectUrl.str() +
         "?allow_visit_danger=" + lists.m_strAllowVisitDanger.str() + "&" + UrlEncode(url);
}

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
                               const CFilterLists* lists, bool paused) {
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
  if (hostKey.compare(0, sizeof(kControlHostPrefix) - 1, kControlHostPrefix) == 0 &&
      hostKey.size() >= sizeof(kControlHostSuffix) - 1 &&
      hostKey.compare(hostKey.size() - (sizeof(kControlHostSuffix) - 1), std::string::npos,
                      kControlHostSuffix) == 0) {
    return decision;
  }
  if (lists == nullptr) {
    decision.m_eOutcome = ECO_NO_ANSWER;
    return decision;
  }
  switch (DecideHost(hostKey, *lists, paused)) {
    case EHV_BLACK:
      decision.m_eOutcome = ECO_BLACK;
      break;
    case EHV_DANGER:
      decision.m_eOutcome = ECO_DANGER;
      break;
    case EHV_PASS:
    case EHV_OPEN:
      decision.m_eOutcome = ECO_TUNNEL;
      break;
  }
  return decision;
}

std::string DangerLinkHost(const std::string& url, const CFilterLists& lists) {
  if (lists.m_strAllowVisitDanger.str() != "on") return {};
  platform::ParsedUrl parsed;
  if (!platform::ParseUrl(url, &parsed)) return {};
  const std::string hostKey = CanonicalHostKey(parsed.server, EHT_UTF8);
  // One label ("test", "com") or a public suffix ("co.uk", "github.io")
  // is no site but every site below it.
  if (hostKey.find('.') == std::string::npos || platform::IsPublicSuffix(hostKey)) return {};
  const uint16_t defaultPort = ToLowerAscii(parsed.scheme) == "https" ? 443 : kDefaultPort;
  const std::string urlKey = RequestUrlKey(hostKey, parsed.port, defaultPort, parsed.object);
  if (MatchDomain(lists.m_setBlackHost, hostKey) || MatchSubstring(lists.m_setBlackUrl, urlKey)) {
    return {};
  }
  if (!MatchDomain(lists.m_setDangerHost, hostKey) &&
      !MatchSubstring(lists.m_setDangerUrl, urlKey)) {
    return {};
  }
  return hostKey;
}

CRequestDecision DecideRequest(const CHttpRequest& request, const CRequestReading& reading,
                               uint16_t listenPort, const CFilterLists* lists, bool paused) {
  CRequestDecision decision;
  const uint16_t defaultPort = reading.m_bHttps ? 443 : kDefaultPort;
  SplitHostValue(reading.m_strAuthority, &decision.m_strHostKey, &decision.m_nPort, defaultPort);
  const std::string& hostKey = decision.m_strHostKey;
  const std::string path = reading.Path();
  if (decision.m_nPort == listenPort && (hostKey == "127.0.0.1" || hostKey == "localhost")) {
    decision.m_eOutcome = ERO_LOCAL_PAGE;
    decision.m_bProductOnly = path == "/quit" || path == "/update";
    return decision;
  }

  if (hostKey.find(kControlHostPrefix) != std::string::npos) {
    for (const auto& control : kControlWords) {
      if (hostKey != ControlHostName(control.word)) continue;
      decision.m_eOutcome = ERO_CONTROL;
      decision.m_strCommand = control.word;
      decision.m_bProductOnly = control.loosens;
      if (decision.m_strCommand == "tmp_white" && lists != nullptr) {
        const size_t question = request.m_strUri.find('?');
        decision.m_bDangerLink =
            question != std::string::npos &&
            !DangerLinkHost(request.m_strUri.substr(question + 1), *lists).empty();
      }
      return decision;
    }
    // Only containing the prefix: an ordinary host.
  }
  if (lists == nullptr) return decision;  // shutting down: no answer

  decision.m_eOutcome = ERO_PASS_THROUGH;
  const EHostVerdict verdict = DecideHost(hostKey, *lists, paused);
  if (verdict == EHV_PASS) return decision;

  const auto refererIt = request.m_mapHeaders.find("Referer");
  const std::string refererHost =
      refererIt == request.m_mapHeaders.end() ? "" : GetUrlHost(refererIt->second);
  if (refererHost.empty() || !MatchDomain(lists->m_setWhiteHost, refererHost)) {
    const std::string imageKey = RequestUrlKey(hostKey, decision.m_nPort, defaultPort, path);
    if (MatchExact(lists->m_setDangerImgUrl, imageKey)) {
      decision.m_eOutcome = ERO_GIF;
      decision.m_strGif = lists->m_strDangerGif;
      return decision;
    }
  }

  // One key whatever form the target took: what the origin will serve.
  const std::string urlKey =
      RequestUrlKey(hostKey, decision.m_nPort, defaultPort, reading.m_strTarget);
  if (verdict == EHV_BLACK || MatchSubstring(lists->m_setBlackUrl, urlKey)) {
    decision.m_eOutcome = ERO_REDIRECT;
    decision.m_strLocation = lists->m_strRedirectUrl.str();
    return decision;
  }
  if (verdict == EHV_DANGER || (MatchSubstring(lists->m_setDangerUrl, urlKey) &&
                                !MatchDomain(lists->m_setTmpDangerHost, hostKey))) {
    // The URL as the browser asked for it; an origin-form target (inside a
    // tunnel) gets the scheme and host it was sent to.
    const std::string url = reading.m_bAbsoluteForm
                                ? request.m_strUri
                                : "http://" + reading.m_strAuthority + reading.m_strTarget;
    decision.m_strLocation = DangerLocation(*lists, url);
    decision.m_eOutcome = decision.m_strLocation.empty() ? ERO_NO_ANSWER : ERO_REDIRECT;
    return decision;
  }

  if (!IsMediaPath(path)) decision.m_eOutcome = ERO_RELAY;
  return decision;
}
