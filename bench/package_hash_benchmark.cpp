// What checking an update package's SHA-256 adds to reading it: a 200 MiB
// package read once in the updater's blocks, without and with hashing, and
// the updater's own file hash. The file is written once and read from the
// page cache, so the figures set the hash against the cheapest read there is;
// a package that was just downloaded is there too.
//
// Names: .../Read is the plain read, .../ReadAndHash the same loop feeding
// each block to SHA-256, .../Sha256OfFile the function the updater calls.
// bytes_per_second is the package size over the time of one pass.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/process.h"

namespace {

constexpr size_t kPackageSize = 200u << 20;

// The package file, made on first use and removed when the program ends.
class PackageFile {
 public:
  PackageFile()
      : m_path((std::filesystem::temp_directory_path() /
                ("ombrel_package_hash_" + std::to_string(platform::CurrentProcessId()) + ".7z"))
                   .string()) {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::vector<unsigned long long> block(platform::kHashBlockSize / sizeof(unsigned long long));
    for (size_t written = 0; written < kPackageSize; written += platform::kHashBlockSize) {
      for (auto& word : block) word = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(platform::kHashBlockSize));
    }
  }
  ~PackageFile() { std::filesystem::remove(m_path); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

const PackageFile& Package() {
  static const PackageFile file;
  return file;
}

// Reads the file in the updater's blocks; `hash`, when given, gets each one.
bool ReadBlocks(const std::string& path, platform::Sha256* hash) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // No stdio buffer in between: each fread is one read of a whole block, as
  // in the updater.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::vector<char> block(platform::kHashBlockSize);
  size_t total = 0;
  for (size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;) {
    total += n;
    if (hash != nullptr) hash->Update(std::string_view(block.data(), n));
    benchmark::DoNotOptimize(block.data());
  }
  std::fclose(file);
  return total == kPackageSize;
}

void BM_Package_Read(benchmark::State& state) {
  const std::string& path = Package().path();
  for (auto _ : state) {
    if (!ReadBlocks(path, nullptr)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_Package_ReadAndHash(benchmark::State& state) {
  const std::string& path = Package().path();
  platform::Sha256 hash;
  for (auto _ : state) {
    if (!ReadBlocks(path, &hash)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(hash.FinalHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_Package_Sha256OfFile(benchmark::State& state) {
  const std::string& path = Package().path();
  std::string hex;
  for (auto _ : state) {
    if (!platform::Sha256OfFile(path, &hex)) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

BENCHMARK(BM_Package_Read)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Package_ReadAndHash)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Package_Sha256OfFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
