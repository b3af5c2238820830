// ReadClientHello must take any bytes without reading past them, give a
// server name only for a complete hello, and judge a longer input the same
// once a prefix of it was judged final.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name = "stale";
  const tls::EClientHello result = tls::ReadClientHello(input, &name);
  if (result != tls::ECH_PARSED && !name.empty()) std::abort();
  for (const char c : name) {
    if (c < 0x21 || c > 0x7E) std::abort();
  }
  if (result == tls::ECH_NEED_MORE) return 0;
  // A final answer never changes when more bytes follow.
  const std::string longer = std::string(input) + "\x16\x03\x01";
  std::string again;
  if (tls::ReadClientHello(longer, &again) != result || again != name) std::abort();
  return 0;
}
