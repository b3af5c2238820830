// What a refused https:// host costs before its handshake starts: a leaf
// certificate issued for a host seen for the first time (one ECDSA P-256
// signature by the CA, the leaf key being shared), and the same host found in
// the cache. Goals: a new host under 2 ms, a cached one under 50 µs.
//
// Names: .../NewHost issues for a host never asked for before (the cache is
// full after the first 1024, so each new host also drops the oldest one),
// .../CachedHost asks for one host again and again.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "tls/interceptor.h"

namespace {

// A CA made once in a private temporary folder, removed when the program ends.
class Installation {
 public:
  Installation()
      : m_dir((std::filesystem::temp_directory_path() /
               ("ombrel_tls_bench_" + std::to_string(platform::CurrentProcessId())))
                  .string() +
              "/") {
    if (!m_interceptor.Init(m_dir)) std::abort();
  }
  ~Installation() { std::filesystem::remove_all(m_dir); }

  tls::CInterceptor& interceptor() { return m_interceptor; }

 private:
  std::string m_dir;
  tls::CInterceptor m_interceptor;
};

Installation& TheInstallation() {
  static Installation installation;
  return installation;
}

void BM_LeafCertificate_NewHost(benchmark::State& state) {
  tls::CInterceptor& interceptor = TheInstallation().interceptor();
  static long next = 0;
  for (auto _ : state) {
    const std::string pem =
        interceptor.LeafCertificatePem("h" + std::to_string(next++) + ".example");
    if (pem.empty()) std::abort();
    benchmark::DoNotOptimize(pem.data());
  }
}
BENCHMARK(BM_LeafCertificate_NewHost)->Unit(benchmark::kMicrosecond);

void BM_LeafCertificate_CachedHost(benchmark::State& state) {
  tls::CInterceptor& interceptor = TheInstallation().interceptor();
  if (interceptor.LeafCertificatePem("cached.example").empty()) std::abort();
  for (auto _ : state) {
    const std::string pem = interceptor.LeafCertificatePem("cached.example");
    benchmark::DoNotOptimize(pem.data());
  }
}
BENCHMARK(BM_LeafCertificate_CachedHost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
