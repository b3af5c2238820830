// Decode must take any bytes without reading past them, and undo Encode for
// every text without a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CBase64 codec;

  const std::string decoded = codec.Decode(input);
  const size_t m = input.find('\0') == std::string::npos ? size : input.find('\0');
  if (m % 4 != 0 && !decoded.empty()) std::abort();
  if (decoded.size() > m / 4 * 3) std::abort();

  const std::string plain = input.substr(0, m);
  const std::string encoded = codec.Encode(input);
  if (encoded.size() != (m + 2) / 3 * 4) std::abort();
  if (codec.Decode(encoded) != plain) std::abort();
  return 0;
}
