// A browser's byte stream inside a pass-through tunnel, cut where the input
// says, through the tunnel's router and the request decision on fixed lists;
// what the router sends each origin is then read by an independent HTTP/1
// parser, as an origin would read it. Every request that parser finds must
// be one the proxy decided and let through: for the server it was sent to,
// never for a black or danger host, never with a black URL, and no more
// requests than were decided for that origin. Any disagreement between the
// two readings of a head (case of names, line ends, framing, targets) that
// lets a request ride along undecided shows up here.
#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/filter_lists.h"
#include "config/host_key.h"
#include "config/url_key.h"
#include "http_server/http_message.h"
#include "proxy/authority.h"
#include "proxy/request_decision.h"
#include "proxy/tunnel_router.h"
#include "support/string_util.h"

namespace {

constexpr uint16_t kListenPort = 3128;

const CFilterLists& Lists() {
  static const CFilterLists lists = [] {
    CFilterLists l;
    l.m_setWhiteHost = CFilterList({"white.example"});
    l.m_setBlackHost = CFilterList({"black.example", "127.0.0.1", "2001:db8::bad"});
    l.m_setBlackUrl = CFilterList({"/secret/"});
    l.m_setDangerHost = CFilterList({"danger.example"});
    l.m_setDangerUrl = CFilterList({"casino"});
    l.m_strRedirectUrl = "http://block.example/b";
    l.m_strDangerRedirectUrl = "http://danger.example/d";
    l.m_strAllowVisitDanger = "off";
    return l;
  }();
  return lists;
}

// One request as the reference parser read it.
struct Parsed {
  std::string url;
  std::string field;  // the header name being read
  std::string host;   // the first Host value
  bool inValue = false;
  bool hostSeen = false;
  bool readingHost = false;
};

struct Origin {
  std::string hostKey;
  uint16_t port = 0;
  http_parser parser{};
  std::vector<Parsed> requests;
  bool failed = false;
  int decided = 0;
};

int OnMessageBegin(http_parser* p) {
  static_cast<Origin*>(p->data)->requests.emplace_back();
  return 0;
}
int OnUrl(http_parser* p, const char* at, size_t length) {
  static_cast<Origin*>(p->data)->requests.back().url.append(at, length);
  return 0;
}
int OnHeaderField(http_parser* p, const char* at, size_t length) {
  Parsed& r = static_cast<Origin*>(p->data)->requests.back();
  if (r.inValue) r.field.clear();
  r.inValue = false;
  r.field.append(at, length);
  return 0;
}
int OnHeaderValue(http_parser* p, const char* at, size_t length) {
  Parsed& r = static_cast<Origin*>(p->data)->requests.back();
  if (!r.inValue) {
    r.inValue = true;
    r.readingHost = !r.hostSeen && ToLowerAscii(r.field) == "host";
    if (r.readingHost) r.hostSeen = true;
  }
  if (r.readingHost) r.host.append(at, length);
  return 0;
}

const http_parser_settings& Settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = OnMessageBegin;
    s.on_url = OnUrl;
    s.on_header_field = OnHeaderField;
    s.on_header_value = OnHeaderValue;
    return s;
  }();
  return settings;
}

// The request as the origin serves it: its host and its URL key.
void Check(const Origin& origin, const Parsed& request) {
  std::string host = TrimString(request.host, " \t");
  std::string pathAndQuery = request.url;
  http_parser_url url;
  http_parser_url_init(&url);
  if (!request.url.empty() && request.url[0] != '/' &&
      http_parser_parse_url(request.url.data(), request.url.size(), 0, &url) == 0 &&
      (url.field_set & (1 << UF_HOST)) != 0) {
    // An absolute target: its host is what the origin serves.
    host = request.url.substr(url.field_data[UF_HOST].off, url.field_data[UF_HOST].len);
    pathAndQuery = (url.field_set & (1 << UF_PATH)) != 0
                       ? request.url.substr(url.field_data[UF_PATH].off)
                       : "/" + ((url.field_set & (1 << UF_QUERY)) != 0
                                    ? "?" + request.url.substr(url.field_data[UF_QUERY].off)
                                    : std::string());
  }
  std::string key = origin.hostKey;
  uint16_t port = origin.port;
  if (!host.empty()) SplitHostValue(host, &key, &port);
  if (!host.empty() && host.find('[') == std::string::npos && host.find(':') != std::string::npos &&
      (url.field_set & (1 << UF_HOST)) != 0) {
    key = CanonicalHostKey(host, EHT_UTF8);  // a bare IPv6 host from the URL
  }
  // The origin serves the server the proxy decided the request for.
  if (key != origin.hostKey) std::abort();
  // The product's own sites pass unfiltered, whatever their URL.
  if (key == kExemptHost1 || key == kExemptHost2) return;
  const CFilterLists& lists = Lists();
  if (!MatchDomain(lists.m_setWhiteHost, key) &&
      (MatchDomain(lists.m_setBlackHost, key) || MatchDomain(lists.m_setDangerHost, key))) {
    std::abort();
  }
  if (MatchSubstring(lists.m_setBlackUrl, RequestUrlKey(key, origin.port, 80, pathAndQuery))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::map<std::string, Origin> origins;
  auto originOf = [&origins](const std::string& hostKey, uint16_t port) -> Origin& {
    Origin& origin = origins[hostKey + " " + UIntToString(port)];
    if (origin.parser.data == nullptr) {
      http_parser_init(&origin.parser, HTTP_REQUEST);
      origin.parser.data = &origin;
      origin.hostKey = hostKey;
      origin.port = port;
    }
    return origin;
  };
  CTunnelRouter router(
      [&originOf](const CHttpRequest& request, const CRequestReading& reading) {
        CRequestDecision decision =
            DecideRequest(request, reading, kListenPort, &Lists(), /*paused=*/false);
        if (decision.m_eOutcome == ERO_PASS_THROUGH || decision.m_eOutcome == ERO_RELAY) {
          ++originOf(decision.m_strHostKey, decision.m_nPort).decided;
        }
        return decision;
      },
      "ok.example", 80);
  originOf("ok.example", 80);
  std::vector<CTunnelStep> steps;
  size_t pos = 0;
  bool open = true;
  while (open && pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = 1 + (seed >> 16) % 96;
    steps.clear();
    open = router.Feed(stream.substr(pos, len), &steps);
    pos += len;
    for (const CTunnelStep& step : steps) {
      if (step.m_eKind != CTunnelStep::ETS_SEND) continue;
      Origin& origin = originOf(step.m_strHost, step.m_nPort);
      if (origin.failed) continue;
      const size_t read = http_parser_execute(&origin.parser, &Settings(), step.m_strData.data(),
                                              step.m_strData.size());
      // An origin that can't read the bytes answers 400 and closes: what
      // follows never reaches it as a request.
      if (read != step.m_strData.size() || HTTP_PARSER_ERRNO(&origin.parser) != HPE_OK) {
        origin.failed = true;
      }
    }
  }
  for (const auto& [name, origin] : origins) {
    // The first request of the tunnel was decided before the stream began.
    const int allowed = origin.decided + (name == "ok.example 80" ? 1 : 0);
    if (static_cast<int>(origin.requests.size()) > allowed) std::abort();
    for (const Parsed& request : origin.requests) Check(origin, request);
  }
  return 0;
}
