// A CONNECT request head as a browser (or anyone) may send it, through the
// head parser and the tunnel decision on fixed lists: nothing may crash, a
// target that opens a tunnel names a host and a port that mean one server,
// the proxy's own port on a loopback name and the control names are never
// tunnelled to, the page host is always the proxy's own, and a black or
// danger host never passes unless paused, exempt or white.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/filter_lists.h"
#include "config/host_key.h"
#include "http_server/http_message.h"
#include "proxy/connect_tunnel.h"

namespace {

constexpr uint16_t kListenPort = 3128;

const CFilterLists& Lists() {
  static const CFilterLists lists = [] {
    CFilterLists l;
    l.m_setWhiteHost = CFilterList({"white.example"});
    l.m_setBlackHost = CFilterList({"black.example", "xn--fiq228c.example", "white.example"});
    l.m_setBlackUrl = CFilterList({"black"});
    l.m_setDangerHost = CFilterList({"danger.example", "1.2.3.4"});
    l.m_setTmpWhiteHost = CFilterList({"tmp.black.example"});
    l.m_strRedirectUrl = "http://block.example/b";
    l.m_strDangerRedirectUrl = "http://danger.example/d";
    l.m_strAllowVisitDanger = "off";
    return l;
  }();
  return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool paused = (data[0] & 1) != 0;
  const std::string head(reinterpret_cast<const char*>(data) + 1, size - 1);
  CHttpRequest request;
  ParseRequestHead(request, head.substr(0, head.find("\r\n\r\n")));
  const CFilterLists& lists = Lists();
  const CConnectDecision decision = DecideConnect(request.m_strUri, kListenPort, &lists, paused);

  std::string host;
  uint16_t port = 0;
  const bool split = SplitConnectTarget(request.m_strUri, &host, &port);
  if (decision.m_eOutcome == ECO_REFUSE) return 0;
  if (decision.m_eOutcome == ECO_NO_ANSWER) std::abort();  // lists were given
  // The page host, and it alone, is the proxy's own, whatever the lists say.
  if ((decision.m_eOutcome == ECO_PAGE) != (decision.m_strHostKey == kPageHost)) std::abort();
  if (decision.m_eOutcome == ECO_PAGE) return 0;
  // Every other outcome comes from a target that names one server.
  if (!split || host != decision.m_strHost || port != decision.m_nPort || port == 0 ||
      host.empty() || host.find_first_of(std::string("\0/@ \t\r\n", 7)) != std::string::npos) {
    std::abort();
  }
  const std::string& key = decision.m_strHostKey;
  if (key != CanonicalHostKey(host, EHT_UTF8)) std::abort();
  if (port == kListenPort && (key == "127.0.0.1" || key == "localhost")) std::abort();
  if (key.compare(0, 11, "ombrel-ctl-") == 0 && key.size() >= 8 &&
      key.compare(key.size() - 8, 8, ".invalid") == 0) {
    std::abort();
  }
  const bool loosened = paused || key == kExemptHost1 || key == kExemptHost2 ||
                        MatchDomain(lists.m_setWhiteHost, key) ||
                        MatchDomain(lists.m_setTmpWhiteHost, key);
  const bool listed =
      MatchDomain(lists.m_setBlackHost, key) || MatchDomain(lists.m_setDangerHost, key);
  if (decision.m_eOutcome == ECO_TUNNEL && listed && !loosened) std::abort();
  if (decision.m_eOutcome != ECO_TUNNEL && (loosened || !listed)) std::abort();
  // The danger page's URL for whatever the browser might ask inside.
  if (decision.m_eOutcome == ECO_DANGER &&
      DangerLocation(lists, "https://" + host + request.m_strPath).empty()) {
    std::abort();
  }
  return 0;
}
