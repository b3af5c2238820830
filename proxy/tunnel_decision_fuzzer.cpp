// A browser's byte stream inside a pass-through tunnel, cut where the input
// says, through the tunnel's router and the request decision on fixed lists.
// What the router sends on is fed to an origin stub that frames it the same
// way: no byte may go to a black or danger host, and no request the stub
// reads from a host the lists filter may have a black URL as its target,
// however the stream frames, pipelines or cuts its requests. White and
// exempt hosts pass whatever their URLs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/filter_lists.h"
#include "http_server/http_message.h"
#include "proxy/request_decision.h"
#include "proxy/tunnel_router.h"
#include "support/string_util.h"

namespace {

constexpr uint16_t kListenPort = 3128;

const CFilterLists& Lists() {
  static const CFilterLists lists = [] {
    CFilterLists l;
    l.m_setWhiteHost = CFilterList({"white.example"});
    l.m_setBlackHost = CFilterList({"black.example", "xn--fiq228c.example", "2001:db8::bad"});
    l.m_setBlackUrl = CFilterList({"/secret/"});
    l.m_setDangerHost = CFilterList({"danger.example"});
    l.m_setDangerUrl = CFilterList({"casino"});
    l.m_setDangerImgUrl = CFilterList({"http://ok.example/bad.gif"});
    l.m_strRedirectUrl = "http://block.example/b";
    l.m_strDangerRedirectUrl = "http://danger.example/d";
    l.m_strAllowVisitDanger = "off";
    return l;
  }();
  return lists;
}

bool Unfiltered(const std::string& host) {
  return host == kExemptHost1 || host == kExemptHost2 || MatchDomain(Lists().m_setWhiteHost, host);
}

bool Forbidden(const std::string& host) {
  const CFilterLists& lists = Lists();
  if (Unfiltered(host)) return false;
  return MatchDomain(lists.m_setBlackHost, host) || MatchDomain(lists.m_setDangerHost, host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CTunnelRouter router(
      [](const CHttpRequest& request, const CRequestReading& reading) {
        return DecideRequest(request, reading, kListenPort, &Lists(), /*paused=*/false);
      },
      "ok.example", 80);
  // The origin stub: one splitter per origin the bytes went to.
  std::map<std::string, CHttpSplitter> origins;
  std::vector<CTunnelStep> steps;
  std::vector<CHttpPiece> pieces;
  size_t pos = 0;
  bool open = true;
  while (open && pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = 1 + (seed >> 16) % 96;
    steps.clear();
    open = router.Feed(stream.substr(pos, len), &steps);
    pos += len;
    for (const CTunnelStep& step : steps) {
      if (step.m_eKind != CTunnelStep::ETS_SEND) {
        if (open) std::abort();  // an answer always ends the tunnel
        continue;
      }
      if (Forbidden(step.m_strHost)) std::abort();
      origins[step.m_strHost + ":" + IntToString(step.m_nPort)].Split(step.m_strData, pieces);
      for (const CHttpPiece& piece : pieces) {
        if (piece.m_nType != HTTP_PIECE_HEAD) continue;
        // The target, where an origin reads what is asked of it.
        const std::string line = piece.m_strData.substr(0, piece.m_strData.find("\r\n"));
        const size_t start = std::min(line.find(' '), line.size());
        const std::string target =
            ToLowerAscii(line.substr(start, line.find(' ', start + 1) - start));
        if (!Unfiltered(step.m_strHost) && target.find("/secret/") != std::string::npos) {
          std::abort();
        }
        CRequestReading reading;
        if (ReadRequestHead(piece.m_strData, &reading) != 0) std::abort();
      }
    }
  }
  return 0;
}
