/*
 * Thin front ends over the platform's ANSI and UTF-8 converters, plus a percent-encoder for URL
 * query values. The pointer-and-length forms pass their arguments through Input first. UrlEncode
 * runs AnsiToUtf8 before encoding, so every function here ends in one of two platform calls or in
 * PercentEncode.
 */
#include "support/text_convert.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/ansi.h"

namespace {

std::string_view Input(const char* text, size_t length) {
  // A null pointer wins over any length, so (nullptr, 5) reads nothing.
  if (text == nullptr) return std::string_view();
  // A length of 0 is read as "up to the first NUL", so an explicit length is the only way to pass
  // text that holds a NUL.
  return std::string_view(text, length == 0 ? std::strlen(text) : length);
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the most any byte can take, so this one reservation
  // covers the whole result.
  out.reserve(text.size() * 3);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsAsciiAlnum(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == ' ') {
      out.push_back('+');
      ++i;
    } else {
      // A high byte is taken as the lead of a three-byte character, the
      // form every CJK character has; bytes beyond the end are not there.
      const size_t count = c < 0x80 ? 1 : std::min<size_t>(3, text.size() - i);
      for (size_t k = 0; k < count; ++k, ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
  }
  return out;
}

}  // namespace

std::string AnsiToUtf8(const char* text, size_t length) {
  return platform::AnsiToUtf8String(Input(text, length));
}

std::string AnsiToUtf8(const std::string& text) {
  return platform::AnsiToUtf8String(text);
}

std::string Utf8ToAnsi(const char* text, size_t length) {
  return platform::Utf8ToAnsiString(Input(text, length));
}

std::string Utf8ToAnsi(const std::string& text) {
  return platform::Utf8ToAnsiString(text);
}

std::string UrlEncodeUtf8(const char* text, size_t length) {
  return PercentEncode(Input(text, length));
}

std::string UrlEncodeUtf8(const std::string& text) {
  return PercentEncode(text);
}

std::string UrlEncode(const char* text, size_t length) {
  return PercentEncode(AnsiToUtf8(text, length));
}

std::string UrlEncode(const std::string& text) {
  return PercentEncode(AnsiToUtf8(text));
}
