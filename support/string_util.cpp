/*
 * Byte-string helpers that ignore encoding: splitting and joining, trimming, hex digit values,
 * integer text both ways, ASCII lowering, replacing, printf formatting through the platform layer,
 * and random GUID text. Each function stands alone and keeps no state between calls. For any
 * non-empty separator, JoinStrings undoes SplitString exactly, because every match becomes one
 * boundary between pieces.
 */
#include "support/string_util.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <random>

#include "platform/format.h"

int SplitString(const std::string& text, const std::string& separator,
                std::vector<std::string>* pieces) {
  pieces->clear();
  if (separator.empty()) {
    pieces->push_back(text);
    return 1;
  }
  size_t start = 0;
  // Searching resumes just past each match, so matches never overlap: "aaa" split at "aa" gives ""
  // and "a".
  for (size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, start)) {
    pieces->push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The rest after the last match is always pushed, so n matches give n + 1 pieces, and a text
  // ending in the separator gets a trailing empty piece.
  pieces->push_back(text.substr(start));
  return static_cast<int>(pieces->size());
}

std::string JoinStrings(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) result += separator;
    result += pieces[i];
  }
  return result;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  // Only blanks and tabs, or nothing at all: an empty view, which also keeps the npos from
  // find_last_not_of out of the arithmetic below.
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  // end is at or past begin here, so the length is at least 1; for example " ab\t" gives begin 1,
  // end 2 and length 2.
  return text.substr(begin, end - begin + 1);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string TrimString(const std::string& text, const std::string& chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

int TrimAll(std::vector<std::string>* items) {
  for (std::string& item : *items) item = TrimString(item, " \t");
  return static_cast<int>(items->size());
}

std::string IntToString(int value) {
  return std::to_string(value);
}

std::string UIntToString(unsigned int value) {
  return std::to_string(value);
}

int StringToInt(const std::string& text) {
  size_t i = 0;
  // The C locale's white space, which atoi skips.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // A sign is consumed even when no digit follows it, so "- 5" reads no digits and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a magnitude with a cap, so no length of digits overflows.
  constexpr int64_t kCap = static_cast<int64_t>(INT_MAX) + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Capping after every digit keeps the value at most kCap * 10 + 9 before this check, far
    // inside int64, however many digits follow.
    if (magnitude > kCap) magnitude = kCap;
  }
  // kCap is exactly the magnitude of INT_MIN, so "-2147483648" and any longer negative number give
  // INT_MIN without int overflow.
  if (negative) return static_cast<int>(-magnitude);
  // Positive values past INT_MAX, the capped 2147483648 included, clip to INT_MAX.
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

std::string ToLowerAscii(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

void ReplaceAll(std::string* text, const std::string& search, const std::string& replacement) {
  // An empty search string would match everywhere without advancing.
  if (search.empty()) return;
  std::string result;
  size_t start = 0;
  for (size_t at = text->find(search); at != std::string::npos; at = text->find(search, start)) {
    // Copies the unmatched stretch before each match from the original text. Matches are sought in
    // *text, never in result, so an inserted replacement is never searched again.
    result.append(*text, start, at - start);
    result += replacement;
    start = at + search.size();
  }
  // start stays 0 only when nothing matched; *text is then left as it was, with no copy made.
  if (start == 0) return;
  result.append(*text, start, std::string::npos);
  *text = std::move(result);
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = platform::FormatV(format, args);
  va_end(args);
  return result;
}

std::string NewGuidString() {
  // Straight from the system's random source: a seeded generator would give
  // two processes with the same seed the same names.
  std::random_device source;
  unsigned char bytes[16];
  // Four 32-bit draws fill the 16 bytes, the least significant byte of each draw first.
  for (int i = 0; i < 16; i += 4) {
    const uint32_t value = source();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. Sixteen bytes of two digits
    // each, plus four dashes, make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) result += '-';
    result += kHex[bytes[i] >> 4];
    result += kHex[bytes[i] & 0x0F];
  }
  return result;
}
