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

// The control pseudo-hosts: prefix + word + suffix, e.g. "ombrel-ctl-ping.invalid".
inline constexpr char kControlHostPrefix[] = "ombrel-ctl-";
inline constexpr char kControlHostSuffix[] = ".invalid";
// Outside services of the product that are always let through.
inline constexpr char kExemptHost1[] = "www.ombrel.example";
inline constexpr char kExemptHost2[] = "update.ombrel.example";

enum ERequestOutcome {
  ERO_LOCAL_PAGE,    // a page of the proxy itself: the own address and port
  ERO_CONTROL,       // a control command; m_strCommand names it
  ERO_PASS_THROUGH,  // unfiltered to the origin: paused, exempt, white, media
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
};

// Cuts an authority ("host", "host:port", "[v6]", "[v6]:port") into the host,
// without brackets, and the text after the port's ":" (*hasPort tells
// whether there was one). False when the text names no server: a "[" that
// does not close or holds no IPv6 address, anything but ":port" after the
// "]", a bracket elsewhere, or an unbracketed host with a second ":" (an IPv6
// address without its brackets). Every place that takes a host and a port
// apart goes through here, so "[::1]:8080" is never cut at its first colon.
bool SplitAuthority(const std::string& text, std::string* host, std::string* portText,
                    bool* hasPort);

// "host:port", with an IPv6 address (a host holding ":") in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);

// The host key and port of a Host value: the canonical key (CanonicalHostKey)
// of the host (an IPv6 address: its text inside the brackets, lower-cased),
// and the decimal number after the port's ":" (`defaultPort` without one; 0
// outside 1..65535, and 0 for a value that names no server, see
// SplitAuthority).
void SplitHostValue(const std::string& hostValue, std::string* hostKey, uint16_t* port,
                    uint16_t defaultPort = 80);

// Decides `request`, read as `reading` (ReadRequestHead; its m_strAuthority
// is where the request goes: for a head inside a tunnel without a host of
// its own, the previous request's), for a proxy listening on
// 127.0.0.1:`listenPort`, in the fixed order: own address, control names,
// then (with `lists`; none gives ERO_NO_ANSWER) paused, exempt hosts, white
// and temporary white hosts, danger image (not for a page of a white host),
// black, danger, media. The URL lists are matched against one key for
// origin-form and absolute-form requests alike (RequestUrlKey).
CRequestDecision DecideRequest(const CHttpRequest& request, const CRequestReading& reading,
                               uint16_t listenPort, const CFilterLists* lists, bool paused);

// The host-level part of the decision, in the fixed order: paused, exempt
// hosts, white and temporary white hosts pass; then black, then danger hosts
// (a danger host that the danger page's link let through is open: the URL
// lists still decide it).
// `hostKey` is canonical (CanonicalHostKey). DecideRequest uses it for every
// request, a CONNECT for its host and for the TLS server name.
enum EHostVerdict {
  EHV_PASS,    // unfiltered: paused, exempt, white or temporary white
  EHV_OPEN,    // on no host list: the URL lists decide
  EHV_BLACK,   // a black host
  EHV_DANGER,  // a danger host
};
EHostVerdict DecideHost(const std::string& hostKey, const CFilterLists& lists, bool paused);

// The Location of the danger page for `url` (the target as the browser asked
// for it): the danger page with the allow_visit_danger word and the encoded
// URL. Empty when no danger page is set.
std::string DangerLocation(const CFilterLists& lists, const std::string& url);

// What a "CONNECT host:port" gets.
enum EConnectOutcome {
  ECO_REFUSE,     // 403: no server named, the own address or a control name
  ECO_TUNNEL,     // a tunnel to the origin
  ECO_BLACK,      // refused: the block page
  ECO_DANGER,     // refused: the danger page
  ECO_NO_ANSWER,  // no configuration (shutting down): closed without a word
};

struct CConnectDecision {
  EConnectOutcome m_eOutcome = ECO_REFUSE;
  std::string m_strHost;     // the host as written, without IPv6 brackets
  std::string m_strHostKey;  // its canonical key
  uint16_t m_nPort = 0;
};

// Splits an authority-form target ("host:port", "[v6]:port"): the host
// without brackets and a port in 1..65535, both required. False for anything
// else (no port, a port with other than digits, an empty host, a host holding
// a byte that names no server: blank, control, '/', '@', or '[' and ']' other
// than around an IPv6 literal).
bool SplitConnectTarget(const std::string& target, std::string* host, uint16_t* port);

// Decides a CONNECT to `target` for a proxy listening on 127.0.0.1:`listenPort`:
// the own address and the control names are refused, never tunnelled to;
// then the host-level decision (URL lists can't apply: only the host is known).
CConnectDecision DecideConnect(const std::string& target, uint16_t listenPort,
                               const CFilterLists* lists, bool paused);

// The full name of control command `word`: prefix + word + suffix.
std::string ControlHostName(const std::string& word);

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
