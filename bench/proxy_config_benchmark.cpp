// CProxyConfig::Load of list files of realistic size: 1 million black hosts,
// 100 thousand black URL fragments and 10 thousand white hosts, from the
// files and from the lists' image, beside the plain way of loading the same
// files into ordered sets of strings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/realistic_lists.h"
#include "config/proxy_config.h"

namespace {

namespace fs = std::filesystem;

struct ListFiles {
  fs::path dir;
  std::chrono::steady_clock::time_point written;
  ListFiles() {
    dir = fs::temp_directory_path() / "proxy_config_benchmark";
    fs::create_directories(dir);
    const CRealisticLists made = MakeRealisticLists();
    const auto write = [this](const char* name, const std::vector<std::string>& entries) {
      std::ofstream out(dir / name);
      for (const std::string& entry : entries) out << entry << "\r\n";
    };
    write("black.txt", made.blackHosts);
    write("urls.txt", made.blackUrls);
    write("white.txt", made.whiteHosts);
    std::ofstream ini(dir / "tarnwick.ini", std::ios::binary);
    ini << "\xEF\xBB\xBF[Option]\r\nBlackHostFile=" << (dir / "black.txt").string()
        << "\r\nBlackUrlFile=" << (dir / "urls.txt").string()
        << "\r\nWhiteHostFile=" << (dir / "white.txt").string() << "\r\n";
    written = std::chrono::steady_clock::now();
  }
  ~ListFiles() { fs::remove_all(dir); }
};

ListFiles& Files() {
  static ListFiles files;
  return files;
}

// One load of the lists (from `imageDir`'s image when it is not empty), with
// their entries and memory as the state's counters when there is a state.
void LoadAndCount(benchmark::State* state, const ListFiles& files, const std::string& imageDir) {
  CProxyConfig config;
  config.m_strIniFile = (files.dir / "tarnwick.ini").string();
  config.m_strWorkIniFile = (files.dir / "work.ini").string();
  config.m_strListImageDir = imageDir;
  config.Load();
  benchmark::DoNotOptimize(config.m_lists.m_setBlackHost.size());
  if (state == nullptr) return;
  state->counters["hosts"] = static_cast<double>(config.m_lists.m_setBlackHost.size());
  state->counters["MiB"] = static_cast<double>(config.m_lists.m_setBlackHost.MemoryBytes() +
                                               config.m_lists.m_setBlackUrl.MemoryBytes() +
                                               config.m_lists.m_setWhiteHost.MemoryBytes()) /
                           (1024.0 * 1024.0);
}

void BM_Load(benchmark::State& state) {
  ListFiles& files = Files();
  for (auto _ : state) LoadAndCount(&state, files, /*imageDir=*/"");
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same load at a later start: the lists mapped from the image the first
// load wrote, with the substring search of the URL list built. The files
// are left to settle first, as a start finds them, so that their text is
// not compared (see CListFileStamp::recent).
void BM_LoadFromImage(benchmark::State& state) {
  ListFiles& files = Files();
  std::this_thread::sleep_until(files.written + std::chrono::milliseconds(2500));
  const std::string imageDir = (files.dir / "cache").string() + "/";
  // The first load writes the image.
  LoadAndCount(nullptr, files, imageDir);
  for (auto _ : state) LoadAndCount(&state, files, imageDir);
}
BENCHMARK(BM_LoadFromImage)->Unit(benchmark::kMillisecond)->Iterations(5);

// The plain way: read each file line by line into an ordered set.
void BM_LoadIntoOrderedSets(benchmark::State& state) {
  ListFiles& files = Files();
  for (auto _ : state) {
    size_t total = 0;
    for (const char* name : {"black.txt", "urls.txt", "white.txt"}) {
      std::set<std::string> set;
      std::ifstream in(files.dir / name);
      std::string line;
      while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!line.empty()) set.insert(line);
      }
      total += set.size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_LoadIntoOrderedSets)->Unit(benchmark::kMillisecond)->Iterations(3);

// A request's snapshot with the lists above loaded. A second thread has run,
// so reference counts are the atomic ones a real server pays for.
void BM_Snapshot(benchmark::State& state) {
  static CProxyConfig* config = [] {
    std::thread([] {}).join();
    auto* loaded = new CProxyConfig;
    loaded->m_strIniFile = (Files().dir / "tarnwick.ini").string();
    loaded->m_strWorkIniFile = (Files().dir / "work2.ini").string();
    loaded->Load();
    return loaded;
  }();
  for (auto _ : state) {
    int paused = 0;
    auto snapshot = config->Snapshot(&paused);
    benchmark::DoNotOptimize(snapshot.get());
  }
}
BENCHMARK(BM_Snapshot);

// The same data copied member by member, as a plain copy of the lists would.
void BM_CopyAllLists(benchmark::State& state) {
  std::thread([] {}).join();
  CProxyConfig config;
  config.m_strIniFile = (Files().dir / "tarnwick.ini").string();
  config.m_strWorkIniFile = (Files().dir / "work3.ini").string();
  config.Load();
  for (auto _ : state) {
    CLockRerav guard(config.m_lock);
    CFilterLists copy = config.m_lists;
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_CopyAllLists);

}  // namespace

BENCHMARK_MAIN();
