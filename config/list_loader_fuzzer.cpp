// The list loaders on any file: no crash, and every entry they keep is
// non-empty, trimmed, without line ends and without upper-case ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/proxy_config.h"

namespace {

void CheckEntries(const CFilterList& list) {
  for (const std::string& entry : list.Entries()) {
    if (entry.empty()) std::abort();
    if (entry.front() == ' ' || entry.front() == '\t' || entry.back() == ' ' ||
        entry.back() == '\t') {
      std::abort();
    }
    for (char c : entry) {
      if (c == '\r' || c == '\n' || (c >= 'A' && c <= 'Z')) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / "list_loader_fuzzer.txt").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CFilterList plain;
  CProxyConfig::LoadList(path, plain);
  CheckEntries(plain);
  CFilterList encoded;
  CProxyConfig::LoadEncodedList(path, encoded);
  CheckEntries(encoded);
  // Whatever was loaded must be searchable.
  (void)MatchSubstring(plain, std::string(reinterpret_cast<const char*>(data), size));
  (void)MatchDomain(plain, "www.example.com");
  return 0;
}
