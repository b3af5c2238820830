// The request decision on lists of realistic size (1 million black hosts,
// 100 thousand black URL fragments, 10 thousand white hosts): a first
// request's decision (its head parsed, then decided) beside the same head
// arriving inside a pass-through tunnel (split from the stream, parsed,
// rewritten for its origin and decided), and beside what a tunnel did with a
// head before every head was decided (split and rewritten only).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/realistic_lists.h"
#include "config/filter_lists.h"
#include "http_server/http_message.h"
#include "proxy/request_decision.h"
#include "proxy/request_serialize.h"
#include "proxy/tunnel_router.h"

namespace {

const CFilterLists& Lists() {
  static const CFilterLists lists = [] {
    CRealisticLists made = MakeRealisticLists();
    made.blackHosts.push_back("black.example");
    CFilterLists l;
    l.m_setBlackHost = CFilterList(std::move(made.blackHosts));
    l.m_setBlackUrl = CFilterList(std::move(made.blackUrls));
    l.m_setBlackUrl.PrepareSubstringSearch();
    l.m_setWhiteHost = CFilterList(std::move(made.whiteHosts));
    l.m_strRedirectUrl = "http://block.example/b";
    return l;
  }();
  return lists;
}

const char* const kHosts[] = {"www.allowed.example", "www.black.example",
                              "\xE4\xB8\xAD\xE6\x96\x87.example"};

std::string Head(const std::string& host) {
  return "GET http://" + host + "/some/page/index.html?q=1 HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\n"
         "Accept-Language: en\r\nReferer: http://www.allowed.example/\r\n\r\n";
}

void BM_FirstRequest(benchmark::State& state) {
  const std::string head = Head(kHosts[state.range(0)]);
  const CFilterLists& lists = Lists();
  for (auto _ : state) {
    // What the server and the pipeline do with a first request's head.
    CHttpRequest request;
    ParseRequestHead(request, head.substr(0, head.size() - 4));
    CRequestReading reading;
    benchmark::DoNotOptimize(ReadRequestHead(request.m_strHead, &reading));
    const CRequestDecision decision = DecideRequest(request, reading, 3128, &lists, false);
    benchmark::DoNotOptimize(decision.m_eOutcome);
  }
}

void BM_TunnelHead(benchmark::State& state) {
  const std::string head = Head(kHosts[state.range(0)]);
  const CFilterLists& lists = Lists();
  auto decider = [&lists](const CHttpRequest& request, const CRequestReading& reading) {
    return DecideRequest(request, reading, 3128, &lists, false);
  };
  CTunnelRouter router(decider, "www.allowed.example", 80);
  std::vector<CTunnelStep> steps;
  for (auto _ : state) {
    steps.clear();
    // A head the decision answers ends the tunnel: the next round has a new one.
    if (!router.Feed(head, &steps)) router = CTunnelRouter(decider, "www.allowed.example", 80);
    benchmark::DoNotOptimize(steps.data());
  }
}

// A tunnel head without its decision: split, read and made ready for its origin.
void BM_TunnelHeadUndecided(benchmark::State& state) {
  const std::string head = Head(kHosts[state.range(0)]);
  std::vector<CHttpPiece> pieces;
  for (auto _ : state) {
    CHttpSplitter splitter;
    splitter.Split(head, pieces);
    CRequestReading reading;
    ReadRequestHead(pieces[0].m_strData, &reading);
    benchmark::DoNotOptimize(HeadForOrigin(pieces[0].m_strData, reading, reading.m_strAuthority));
  }
}

// 0: allowed, 1: black (subdomain of an entry), 2: a UTF-8 name (IDNA conversion).
BENCHMARK(BM_FirstRequest)->DenseRange(0, 2);
BENCHMARK(BM_TunnelHead)->DenseRange(0, 2);
BENCHMARK(BM_TunnelHeadUndecided)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
