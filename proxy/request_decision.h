// The decision on one request: which of the proxy's answers it gets, or
// where it goes. The first request of a connection and every request head
// that arrives inside a pass-through tunnel are decided by this one
// function, so a kept connection is filtered like a new one. Deciding is
// pure (a request, its host, a list snapshot); carrying out the decision is
// the server's.
#pragma once

#include <cstdint>
#include <string>

#include "config/filter_lists.h"
#include "http_server/http_message.h"
#include "proxy/decision_line.h"

// Outside services of the product that are always let through.
inline constexpr char kExemptHost1[] = "www.ombrel.example";
inline constexpr char kExemptHost2[] = "update.ombrel.example";

// The reserved host of the product's own block and danger pages: a request
// for it (any port, any client, inside a tunnel too) is answered by the proxy
// from its pages folder, never forwarded and never filtered, so the pages
// show while paused and whatever the lists name. ".invalid" (RFC 2606) can
// never be a real site.
inline constexpr char kPageHost[] = "ombrel-page.invalid";

// The list words the block page's address carries (BlockLocation) and the
// page reads back.
inline constexpr char kBlockListHost[] = "black_host";
inline constexpr char kBlockListUrl[] = "black_url";

enum ERequestOutcome {
  ERO_LOCAL_PAGE,    // a page of the proxy itself: the own address and port
  ERO_CONTROL,       // a control command; m_strCommand names it
  ERO_PRODUCT_PAGE,  // a page of the page host (kPageHost), any client
  ERO_PASS_THROUGH,  // unfiltered to the origin: paused or unprotected, exempt,
                     // white, media
  ERO_RELAY,         // allowed; forwarded through the filtered relay
  ERO_GIF,           // the configured GIF in place of a listed image
  ERO_REDIRECT,      // "302" to m_strLocation: the block or the danger page
  ERO_NO_ANSWER,     // nothing at all (danger page unset, or no configuration)
};

struct CRequestDecision {
  ERequestOutcome m_eOutcome = ERO_NO_ANSWER;
  // Where a forwarded request goes: the canonical host key and the port (0
  // for a port that names no server, which makes the connect fail).
  std::string m_strHostKey;
  uint16_t m_nPort = 0;
  std::string m_strLocation;  // ERO_REDIRECT: the Location value
  std::string m_strCommand;   // ERO_CONTROL: the control word, e.g. "ping"
  CSharedText m_strGif;       // ERO_GIF: the image's bytes
  // The request loosens the filter (pause, allow danger sites, reload, quit,
  // a temporary white host the danger page's link does not account for): it
  // is carried out only for the product's own programs.
  bool m_bProductOnly = false;
  // ERO_CONTROL tmp_white from the danger page's link: any client may send
  // it, and it lets the host past the danger lists only.
  bool m_bDangerLink = false;
  // What the filter made of the request, for the decision log: set when the
  // lists were asked (not for the proxy's own pages, its control names or
  // the page host), with the list that refused it.
  bool m_bFiltered = false;
  EDecisionVerdict m_eVerdict = EDV_ALLOWED;
  EMatchedList m_eList = EML_NONE;
};

// Decides `request`, read as `reading` (ReadRequestHead; its m_strAuthority
// is where the request goes: for a head inside a tunnel without a host of
// its own, the previous request's), for a proxy listening on
// 127.0.0.1:`listenPort`, in the fixed order: own address, control names,
// the page host, then (with `lists`; none gives ERO_NO_ANSWER) unfiltered,
// exempt hosts, white and temporary white hosts, danger image (not for a
// page of a white host), black, danger, media. The URL lists are matched
// against one key for origin-form and absolute-form requests alike
// (RequestUrlKey). `unfiltered`: the lists do not apply to this client's
// requests, because the filter is paused or because the system service does
// not protect the client's account; the proxy's own pages, the control
// names and the page host are answered all the same.
CRequestDecision DecideRequest(const CHttpRequest& request, const CRequestReading& reading,
                               uint16_t listenPort, const CFilterLists* lists, bool unfiltered);

// The host-level part of the decision, in the fixed order: unfiltered, exempt
// hosts, white and temporary white hosts pass; then black, then danger hosts
// (a danger host that the danger page's link let through is open: the URL
// lists still decide it).
// `hostKey` is canonical (CanonicalHostKey). DecideRequest uses it for every
// request, a CONNECT for its host and for the TLS server name.
enum EHostVerdict {
  EHV_PASS,    // unfiltered (paused, or an unprotected account), exempt, white,
               // temporary white
  EHV_OPEN,    // on no host list: the URL lists decide
  EHV_BLACK,   // a black host
  EHV_DANGER,  // a danger host
};
EHostVerdict DecideHost(const std::string& hostKey, const CFilterLists& lists, bool unfiltered);

// The Location of the danger page for `url` (the target as the browser asked
// for it): the danger page with the allow_visit_danger word and the encoded
// URL. Empty when no danger page is set.
std::string DangerLocation(const CFilterLists& lists, const std::string& url);

// The Location of the block page for `url`, refused by the list `list`
// (kBlockListHost or kBlockListUrl): RedirectUrl exactly as configured,
// except when it names the page host, which is the proxy's own page and so
// is told more: "list=<list>&<encoded URL>" joins its query. Empty when no
// block page is set.
std::string BlockLocation(const CFilterLists& lists, const char* list, const std::string& url);

// True when RedirectUrl names the page host (its host's canonical key is
// kPageHost), so that the block page is the proxy's own.
bool RedirectsToPageHost(const CFilterLists& lists);

// True when the path ends, ignoring ASCII case, in one of the media and image
// extensions that are passed through rather than relayed and filtered.
bool IsMediaPath(const std::string& path);

// The bytes after the first "//" up to the next "/" (or the end); the whole
// text when it has no "//".
std::string GetUrlHost(const std::string& url);

// The canonical host key of the server a tmp_white URL names, when the
// danger page's link may white-list it for any client: danger sites are
// allowed, a danger host entry or a danger URL entry covers the URL, no
// black host or black URL entry does, and the host is neither a public
// suffix nor a single label (which would open a whole domain). Empty when
// it may not.
std::string DangerLinkHost(const std::string& url, const CFilterLists& lists);
