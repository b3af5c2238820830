// The filter list's lookups, snapshot copy and memory beside plain linear scans
// over a std::set of the same entries, on synthetic host and URL lists.
//
// Names: .../Fast/<entries> is CFilterList, .../Scan/<entries> the scan of a
// std::set entry by entry (or its copy). The counter bytes_per_entry is the
// list's MemoryBytes() per entry, and for the std::set an estimate of its
// node and string allocations.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/filter_list.h"
#include "config/filter_list_scans.h"

namespace {

using filter_scans::ScanDomain;
using filter_scans::ScanSubstring;

// A std::set node in libstdc++ holds the tree links (32 bytes) and the
// std::string (32 bytes, with 15 bytes of text inline); longer text takes a
// heap block of its own. malloc adds 8 bytes and rounds to 16.
double SetBytesPerEntry(const std::set<std::string>& set) {
  auto block = [](size_t bytes) {
    const size_t chunk = (bytes + 8 + 15) / 16 * 16;
    return chunk < 32 ? size_t{32} : chunk;
  };
  size_t total = 0;
  for (const std::string& entry : set) {
    total += block(64);
    if (entry.size() > 15) total += block(entry.size() + 1);
  }
  return set.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(set.size());
}

std::string RandomWord(std::mt19937_64& rng, size_t minLength, size_t maxLength) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> length(minLength, maxLength);
  std::uniform_int_distribution<size_t> letter(0, 25);
  std::uniform_int_distribution<size_t> any(0, 35);
  std::string word(length(rng), ' ');
  // Mostly letters, as names are; digits only after the first byte.
  for (size_t i = 0; i < word.size(); ++i)
    word[i] = kChars[i == 0 || i % 3 ? letter(rng) : any(rng)];
  return word;
}

// Host names as block lists hold them: two to four labels, the last a common
// top-level domain.
std::string RandomHost(std::mt19937_64& rng) {
  static const char* const kTlds[] = {"com", "net", "org", "cn", "info", "ru", "de", "io", "co.uk"};
  const int labels = 1 + static_cast<int>(rng() % 3);
  std::string host;
  for (int i = 0; i < labels; ++i) host += RandomWord(rng, 3, 12) + ".";
  return host + kTlds[rng() % 9];
}

// URL fragments: path pieces, file names and query starts.
std::string RandomFragment(std::mt19937_64& rng) {
  const std::string word = RandomWord(rng, 4, 10);
  switch (rng() % 6) {
    case 0:
      return "/" + word + "/";
    case 1:
      return word + ".php?id=";
    case 2:
      return "/" + word + ".js";
    case 3:
      return word + "/" + RandomWord(rng, 3, 8);
    case 4:
      return "banner_" + word;
    default:
      return word;
  }
}

struct HostData {
  CFilterList list;
  std::set<std::string> set;
  std::vector<std::string> hits;    // a listed host with one or two labels before it
  std::vector<std::string> misses;  // four labels, none of its suffixes listed
};

const HostData& Hosts(size_t count) {
  static std::map<size_t, std::unique_ptr<HostData>> cache;
  std::unique_ptr<HostData>& data = cache[count];
  if (data) return *data;
  data = std::make_unique<HostData>();
  std::mt19937_64 rng(count);
  while (data->set.size() < count) data->set.insert(RandomHost(rng));
  data->list = CFilterList(std::vector<std::string>(data->set.begin(), data->set.end()));
  std::vector<const std::string*> entries;
  for (const std::string& host : data->set) entries.push_back(&host);
  for (int i = 0; i < 256; ++i) {
    const std::string& entry = *entries[rng() % entries.size()];
    data->hits.push_back((i % 2 ? "www." : "img.cdn.") + entry);
    std::string miss;
    do {
      miss = "static." + RandomWord(rng, 3, 8) + "." + RandomWord(rng, 3, 8) + ".com";
    } while (ScanDomain(data->set, miss));
    data->misses.push_back(miss);
  }
  return *data;
}

struct UrlData {
  CFilterList list;
  std::set<std::string> set;
  std::vector<std::string> misses;  // 200-byte URLs that hold no fragment
  std::vector<std::string> hits;    // the same with a fragment near the end
};

const UrlData& Urls(size_t count) {
  static std::map<size_t, std::unique_ptr<UrlData>> cache;
  std::unique_ptr<UrlData>& data = cache[count];
  if (data) return *data;
  data = std::make_unique<UrlData>();
  std::mt19937_64 rng(count + 1);
  while (data->set.size() < count) data->set.insert(RandomFragment(rng));
  data->list = CFilterList(std::vector<std::string>(data->set.begin(), data->set.end()));
  data->list.PrepareSubstringSearch();
  std::vector<const std::string*> entries;
  for (const std::string& fragment : data->set) entries.push_back(&fragment);
  while (data->misses.size() < 16) {
    std::string url = "http://www." + RandomWord(rng, 5, 10) + ".com/";
    while (url.size() < 200) {
      url += RandomWord(rng, 2, 9);
      url += "/?=&._-"[rng() % 7];
    }
    url.resize(200);
    if (ScanSubstring(data->set, url)) continue;
    std::string hit = url;
    const std::string& fragment = *entries[rng() % entries.size()];
    hit.replace(190 - fragment.size(), fragment.size(), fragment);
    data->misses.push_back(url);
    data->hits.push_back(hit);
  }
  return *data;
}

constexpr size_t kUrlFragments = 100000;

void BM_MatchDomain_Fast(benchmark::State& state, bool hit) {
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  const std::vector<std::string>& probes = hit ? data.hits : data.misses;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MatchDomain(data.list, probes[i++ & 255]));
  state.counters["bytes_per_entry"] =
      static_cast<double>(data.list.MemoryBytes()) / static_cast<double>(data.list.size());
}

void BM_MatchDomain_Scan(benchmark::State& state, bool hit) {
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  const std::vector<std::string>& probes = hit ? data.hits : data.misses;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanDomain(data.set, probes[i++ & 255]));
  state.counters["bytes_per_entry"] = SetBytesPerEntry(data.set);
}

void BM_MatchExact_Fast(benchmark::State& state) {
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = data.hits[i & 255];
    // Alternate a listed key (the hit without its "www.") with a miss.
    benchmark::DoNotOptimize(MatchExact(data.list, i++ & 1 ? key.substr(4) : key));
  }
}

void BM_MatchExact_Scan(benchmark::State& state) {
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = data.hits[i & 255];
    benchmark::DoNotOptimize(data.set.count(i++ & 1 ? key.substr(4) : key));
  }
}

void BM_MatchSubstring_Fast(benchmark::State& state, bool hit) {
  const UrlData& data = Urls(kUrlFragments);
  const std::vector<std::string>& urls = hit ? data.hits : data.misses;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MatchSubstring(data.list, urls[i++ & 15]));
  state.counters["bytes_per_entry"] =
      static_cast<double>(data.list.MemoryBytes()) / static_cast<double>(data.list.size());
}

void BM_MatchSubstring_Scan(benchmark::State& state, bool hit) {
  const UrlData& data = Urls(kUrlFragments);
  const std::vector<std::string>& urls = hit ? data.hits : data.misses;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanSubstring(data.set, urls[i++ & 15]));
  state.counters["bytes_per_entry"] = SetBytesPerEntry(data.set);
}

// libstdc++ counts references without atomic instructions while the process
// has never had a second thread; the proxy always has several.
void BecomeMultiThreaded() {
  static const bool done = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)done;
}

void BM_SnapshotList_Fast(benchmark::State& state) {
  BecomeMultiThreaded();
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    CFilterList copy = data.list;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_SnapshotList_Scan(benchmark::State& state) {
  const HostData& data = Hosts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::set<std::string> copy = data.set;
    benchmark::DoNotOptimize(copy);
  }
}

// The seven lists a request's snapshot carries, at realistic relative sizes.
template <typename List>
struct SevenLists {
  List whiteHost, blackHost, blackUrl, dangerHost, dangerUrl, dangerImgUrl, tmpWhiteHost;
};

template <typename List>
SevenLists<List> MakeSeven(const List& small, const List& hosts, const List& urls) {
  return {small, hosts, urls, small, urls, small, List()};
}

void BM_SnapshotSeven_Fast(benchmark::State& state) {
  BecomeMultiThreaded();
  const auto lists = MakeSeven(Hosts(10000).list, Hosts(1000000).list, Urls(kUrlFragments).list);
  for (auto _ : state) {
    SevenLists<CFilterList> copy = lists;
    benchmark::DoNotOptimize(copy);
  }
}

// Only the part a request pays under the configuration lock: taking the
// references. Releasing them happens when the request ends, outside the lock.
void BM_SnapshotSevenTakeOnly_Fast(benchmark::State& state) {
  BecomeMultiThreaded();
  const auto lists = MakeSeven(Hosts(10000).list, Hosts(1000000).list, Urls(kUrlFragments).list);
  std::vector<SevenLists<CFilterList>> copies;
  copies.reserve(1024);
  for (auto _ : state) {
    copies.push_back(lists);
    if (copies.size() == copies.capacity()) {
      state.PauseTiming();
      copies.clear();
      state.ResumeTiming();
    }
  }
}

void BM_SnapshotSeven_Scan(benchmark::State& state) {
  const auto lists = MakeSeven(Hosts(10000).set, Hosts(1000000).set, Urls(kUrlFragments).set);
  for (auto _ : state) {
    SevenLists<std::set<std::string>> copy = lists;
    benchmark::DoNotOptimize(copy);
  }
}

void HostSizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Arg(1000000);
}

BENCHMARK_CAPTURE(BM_MatchDomain_Fast, hit, true)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_MatchDomain_Scan, hit, true)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_MatchDomain_Fast, miss, false)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_MatchDomain_Scan, miss, false)->Apply(HostSizes);
BENCHMARK(BM_MatchExact_Fast)->Apply(HostSizes);
BENCHMARK(BM_MatchExact_Scan)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_MatchSubstring_Fast, miss, false);
BENCHMARK_CAPTURE(BM_MatchSubstring_Scan, miss, false);
BENCHMARK_CAPTURE(BM_MatchSubstring_Fast, hit, true);
BENCHMARK_CAPTURE(BM_MatchSubstring_Scan, hit, true);
BENCHMARK(BM_SnapshotList_Fast)->Apply(HostSizes);
BENCHMARK(BM_SnapshotList_Scan)->Apply(HostSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotSeven_Fast);
BENCHMARK(BM_SnapshotSevenTakeOnly_Fast);
BENCHMARK(BM_SnapshotSeven_Scan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
