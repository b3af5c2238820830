// Feeds arbitrary bytes to AnsiToUtf8 as ANSI text. The result must be
// well-formed UTF-8, and converting it back must give ANSI text that
// converts to the same UTF-8 again (every "?" and every character of the
// code page survives the second round).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ansi.h"
#include "support/text_convert.h"

namespace {

bool IsWellFormedUtf8(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    const size_t n = platform::DecodeUtf8Char(text.data() + pos, text.size() - pos, &c);
    if (c == platform::kNoChar) return false;
    // The lenient three-byte reading accepts overlong and surrogate forms;
    // output must have neither.
    if (n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) return false;
    pos += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact copy, so that any read past the end is caught.
  std::unique_ptr<char[]> input(new char[size]);
  std::memcpy(input.get(), data, size);
  const std::string utf8 = AnsiToUtf8(input.get(), size);
  if (!IsWellFormedUtf8(utf8)) std::abort();
  const std::string ansi = Utf8ToAnsi(utf8);
  if (AnsiToUtf8(ansi) != utf8) std::abort();
  return 0;
}
