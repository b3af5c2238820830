// ReadClientHello must take any bytes without reading past them, give a
// server name only for a complete hello, call a stream that starts with a
// handshake record TLS, never keep a caller waiting past
// kMaxClientHelloBytes, and judge a longer input the same once a prefix of
// it was judged final.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/client_hello.h"

namespace {

tls::EClientHello Check(std::string_view input, std::string* name) {
  *name = "stale";
  const tls::EClientHello result = tls::ReadClientHello(input, name);
  if (result != tls::ECH_PARSED && !name->empty()) std::abort();
  for (const char c : *name) {
    if (c < 0x21 || c > 0x7E) std::abort();
  }
  if (!input.empty() && input[0] == 0x16 && result == tls::ECH_NOT_TLS) std::abort();
  if (input.size() >= tls::kMaxClientHelloBytes && result == tls::ECH_NEED_MORE) std::abort();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name;
  const tls::EClientHello result = Check(input, &name);
  // The input repeated up to the bound: a record stream as long as a caller
  // ever collects, which must be judged by then.
  std::string longInput(input);
  if (!input.empty()) {
    while (longInput.size() < tls::kMaxClientHelloBytes) longInput += input;
  }
  std::string longName;
  const tls::EClientHello longResult = Check(longInput, &longName);
  if (result == tls::ECH_NEED_MORE) return 0;
  // A final answer never changes when more bytes follow.
  std::string again;
  if (Check(std::string(input) + "\x16\x03\x01", &again) != result || again != name) std::abort();
  if (longResult != result || longName != name) std::abort();
  return 0;
}
