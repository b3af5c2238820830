// Feeds arbitrary bytes to Utf8ToAnsi and UrlEncodeUtf8 as UTF-8 text. The
// ANSI result must never be longer than the input (every character of two
// or more bytes gives at most two bytes), and it must convert to UTF-8 and
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/text_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact copy, so that any read past the end is caught.
  std::unique_ptr<char[]> input(new char[size]);
  std::memcpy(input.get(), data, size);
  const std::string ansi = Utf8ToAnsi(input.get(), size);
  if (ansi.size() > size) std::abort();
  if (Utf8ToAnsi(AnsiToUtf8(ansi)) != ansi) std::abort();
  const std::string encoded = UrlEncodeUtf8(input.get(), size);
  if (encoded.size() > size * 3) std::abort();
  return 0;
}
