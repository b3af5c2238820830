#include "proxy/request_decision.h"

#include <algorithm>
#include <string_view>

#include "config/host_key.h"
#include "config/url_key.h"
#include "platform/public_suffix.h"
#include "platform/url.h"
#include "proxy/authority.h"
#include "proxy/control_command.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char* const kMediaExtensions[] = {".mp4", ".mp3", ".avi", ".flv", ".mpg",  ".wmv",
                                        ".wma", ".swf", ".mov", ".asf", ".mpeg", ".rmvb",
                                        ".rm",  ".mkv", ".png", ".gif", ".jpg",  ".bmp"};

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

EHostVerdict DecideHost(const std::string& hostKey, const CFilterLists& lists, bool unfiltered) {
  if (unfiltered) return EHV_PASS;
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

bool RedirectsToPageHost(const CFilterLists& lists) {
  const std::string& redirect = lists.m_strRedirectUrl.str();
  // Most block pages are elsewhere: a URL without the name in any case can't
  // name the host, and costs no parse.
  const std::string_view host(kPageHost);
  // kPageHost is lower case.
  const auto sameLetter = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  };
  if (std::search(redirect.begin(), redirect.end(), host.begin(), host.end(), sameLetter) ==
      redirect.end()) {
    return false;
  }
  platform::ParsedUrl parsed;
  return platform::ParseUrl(redirect, &parsed) &&
         CanonicalHostKey(parsed.server, EHT_UTF8) == kPageHost;
}

namespace {

// `redirect` (the page host's block page) with "list=<list>&<encoded URL>"
// joined to its query; the query goes before a fragment, which the browser
// keeps to itself.
std::string WithListAndUrl(const std::string& redirect, const char* list, const std::string& url) {
  const size_t hash = std::min(redirect.find('#'), redirect.size());
  const std::string base = redirect.substr(0, hash);
  const char* joint = base.find('?') == std::string::npos ? "?" : (base.back() == '?' ? "" : "&");
  return base + joint + "list=" + list + "&" + UrlEncode(url) + redirect.substr(hash);
}

}  // namespace

std::string BlockLocation(const CFilterLists& lists, const char* list, const std::string& url) {
  const std::string& redirect = lists.m_strRedirectUrl.str();
  return RedirectsToPageHost(lists) ? WithListAndUrl(redirect, list, url) : redirect;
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
                               uint16_t listenPort, const CFilterLists* lists, bool unfiltered) {
  CRequestDecision decision;
  const uint16_t defaultPort = reading.m_bHttps ? 443 : kDefaultPort;
  SplitHostValue(reading.m_strAuthority, &decision.m_strHostKey, &decision.m_nPort, defaultPort);
  const std::string& hostKey = decision.m_strHostKey;
  const std::string path = reading.Path();
  // The system service listens on ::1 too.
  if (decision.m_nPort == listenPort &&
      (hostKey == "127.0.0.1" || hostKey == "localhost" || hostKey == "::1")) {
    decision.m_eOutcome = ERO_LOCAL_PAGE;
    decision.m_bProductOnly = path == "/quit" || path == "/update";
    return decision;
  }

  if (const CControlCommand* command = FindControlHost(hostKey)) {
    decision.m_eOutcome = ERO_CONTROL;
    decision.m_strCommand = command->m_pszWord;
    decision.m_bProductOnly = command->m_bLoosens;
    if (command->m_eCommand == ECC_TMP_WHITE && lists != nullptr) {
      const size_t question = request.m_strUri.find('?');
      decision.m_bDangerLink =
          question != std::string::npos &&
          !DangerLinkHost(request.m_strUri.substr(question + 1), *lists).empty();
    }
    return decision;
  }
  // Only pages, and for everyone: listed before the lists so that no list
  // and no pause can keep a block page from showing.
  if (hostKey == kPageHost) {
    decision.m_eOutcome = ERO_PRODUCT_PAGE;
    return decision;
  }
  if (lists == nullptr) return decision;  // shutting down: no answer

  decision.m_eOutcome = ERO_PASS_THROUGH;
  decision.m_bFiltered = true;
  const EHostVerdict verdict = DecideHost(hostKey, *lists, unfiltered);
  if (verdict == EHV_PASS) return decision;

  const auto refererIt = request.m_mapHeaders.find("Referer");
  const std::string refererHost =
      refererIt == request.m_mapHeaders.end() ? "" : GetUrlHost(refererIt->second);
  if (refererHost.empty() || !MatchDomain(lists->m_setWhiteHost, refererHost)) {
    const std::string imageKey = RequestUrlKey(hostKey, decision.m_nPort, defaultPort, path);
    if (MatchExact(lists->m_setDangerImgUrl, imageKey)) {
      decision.m_eOutcome = ERO_GIF;
      decision.m_eVerdict = EDV_IMAGE;
      decision.m_eList = EML_URL;
      decision.m_strGif = lists->m_strDangerGif;
      return decision;
    }
  }

  // One key whatever form the target took: what the origin will serve.
  const std::string urlKey =
      RequestUrlKey(hostKey, decision.m_nPort, defaultPort, reading.m_strTarget);
  // The URL as the browser asked for it, which the block and danger pages
  // show; an origin-form target (inside a tunnel) gets the scheme and host
  // it was sent to.
  const auto askedUrl = [&] {
    return reading.m_bAbsoluteForm ? request.m_strUri
                                   : "http://" + reading.m_strAuthority + reading.m_strTarget;
  };
  if (verdict == EHV_BLACK || MatchSubstring(lists->m_setBlackUrl, urlKey)) {
    decision.m_eOutcome = ERO_REDIRECT;
    decision.m_eVerdict = EDV_BLACK;
    decision.m_eList = verdict == EHV_BLACK ? EML_HOST : EML_URL;
    // The URL is made only for the page host, the one block page told it.
    const std::string& redirect = lists->m_strRedirectUrl.str();
    decision.m_strLocation =
        RedirectsToPageHost(*lists)
            ? WithListAndUrl(redirect, verdict == EHV_BLACK ? kBlockListHost : kBlockListUrl,
                             askedUrl())
            : redirect;
    return decision;
  }
  if (verdict == EHV_DANGER || (MatchSubstring(lists->m_setDangerUrl, urlKey) &&
                                !MatchDomain(lists->m_setTmpDangerHost, hostKey))) {
    decision.m_strLocation = DangerLocation(*lists, askedUrl());
    decision.m_eOutcome = decision.m_strLocation.empty() ? ERO_NO_ANSWER : ERO_REDIRECT;
    decision.m_eVerdict = EDV_DANGER;
    decision.m_eList = verdict == EHV_DANGER ? EML_HOST : EML_URL;
    return decision;
  }

  if (!IsMediaPath(path)) decision.m_eOutcome = ERO_RELAY;
  return decision;
}
