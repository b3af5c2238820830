// The list loaders on any file, in every form: no crash, and the entries
// they keep are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/proxy_config.h"

namespace {

// Every entry is non-empty and has no upper-case ASCII; entries of a plain
// file are also trimmed and free of line ends (an encoded line may decode to
// any bytes, blanks and line ends included).
void CheckEntries(const CFilterList& list, bool plain) {
  for (const std::string& entry : list.Entries()) {
    if (entry.empty()) std::abort();
    for (char c : entry) {
      if (c >= 'A' && c <= 'Z') std::abort();
      if (plain && (c == '\r' || c == '\n')) std::abort();
    }
    if (plain && (entry.front() == ' ' || entry.front() == '\t' || entry.back() == ' ' ||
                  entry.back() == '\t')) {
      std::abort();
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
  CheckEntries(plain, /*plain=*/true);
  CFilterList encoded;
  CProxyConfig::LoadEncodedList(path, encoded);
  CheckEntries(encoded, /*plain=*/false);
  // Host and URL forms: never an empty entry (it would match everything),
  // never a capital.
  for (const EListKeys form : {ELK_HOST, ELK_URL}) {
    CFilterList keys;
    CProxyConfig::LoadList(path, keys, form);
    CheckEntries(keys, /*plain=*/false);
    CProxyConfig::LoadEncodedList(path, keys, form);
    CheckEntries(keys, /*plain=*/false);
  }
  // Whatever was loaded must be searchable.
  (void)MatchSubstring(plain, std::string(reinterpret_cast<const char*>(data), size));
  (void)MatchDomain(plain, "www.example.com");
  return 0;
}
