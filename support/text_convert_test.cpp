/*
 * Tests of the conversions against exact byte sequences. Cases that depend on the code page skip
 * unless it is CP936; the rest hold for any code page. Pointer-and-length inputs are copied into
 * an exact-size heap block so that AddressSanitizer catches a read past the given end. Most cases
 * also run through the std::string form, to check that both forms agree.
 */
#include "support/text_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ansi.h"

namespace {

// True only when the platform reports CP936, the code page the byte tables below are written for.
bool DefaultCodePage() {
  return platform::AnsiCodePage() == "CP936";
}

// The text in a heap block of exactly its size, so that AddressSanitizer
// reports any read past its end.
class ExactBuffer {
 public:
  // No terminating NUL is added, so any read that relies on one runs past the block.
  explicit ExactBuffer(const std::string& text)
      : m_size(text.size()), m_data(new char[text.size()]) {
    std::memcpy(m_data.get(), text.data(), text.size());
  }
  const char* data() const { return m_data.get(); }
  size_t size() const { return m_size; }

 private:
  size_t m_size;
  std::unique_ptr<char[]> m_data;
};

TEST(AnsiToUtf8Test, Cp936Characters) {
  if (!DefaultCodePage()) GTEST_SKIP() << "cases are CP936";
  struct Case {
    const char* name;
    std::string ansi, utf8;
  } cases[] = {
      {"ascii", "GET /a?b=1", "GET /a?b=1"},
      {"one Chinese character", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"mixed", "a\xD6\xD0\xCE\xC4z", "a\xE4\xB8\xAD\xE6\x96\x87z"},
      {"double-byte below U+0800", "\xA1\xA4", "\xC2\xB7"},
      {"euro, a single byte",
       "\x80"
       "5",
       "\xE2\x82\xAC"
       "5"},
      {"lead byte with a trail no pair has keeps the trail", "\x81 A", "? A"},
      {"lead byte at the end", "ab\xD6", "ab?"},
      {"byte no character starts",
       "\xFF"
       "x",
       "?x"},
  };
  for (const Case& c : cases) {
    const ExactBuffer in(c.ansi);
    // The pointer form with the exact length and the string form must give the same UTF-8.
    EXPECT_EQ(c.utf8, AnsiToUtf8(in.data(), in.size())) << c.name;
    EXPECT_EQ(c.utf8, AnsiToUtf8(c.ansi)) << c.name;
  }
}

TEST(Utf8ToAnsiTest, Cp936Characters) {
  if (!DefaultCodePage()) GTEST_SKIP() << "cases are CP936";
  struct Case {
    const char* name;
    std::string utf8, ansi;
  } cases[] = {
      {"ascii", "key=value\r\n", "key=value\r\n"},
      {"three bytes give back the two", "\xE4\xB8\xAD", "\xD6\xD0"},
      {"two bytes in the code page", "\xC2\xB7", "\xA1\xA4"},
      {"two bytes missing from it", "\xC4\x80", "?"},
      {"euro becomes one byte", "\xE2\x82\xAC", "\x80"},
      {"four bytes", "a\xF0\x9F\x98\x80z", "a?z"},
      {"three bytes cut off at the end", "a\xE4\xB8", "a?"},
      {"three-byte lead at the end", "a\xE4", "a?"},
      {"four bytes cut off at the end", "\xF0\x9F\x98", "?"},
      {"lead followed by ascii",
       "\xE4"
       "ab",
       "?ab"},
      {"stray continuation bytes", "\xB8\xAD", "??"},
      {"surrogate", "\xED\xA0\x80", "?"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "x",
       "?x"},
  };
  for (const Case& c : cases) {
    const ExactBuffer in(c.utf8);
    EXPECT_EQ(c.ansi, Utf8ToAnsi(in.data(), in.size())) << c.name;
    EXPECT_EQ(c.ansi, Utf8ToAnsi(c.utf8)) << c.name;
  }
}

TEST(TextConvertTest, LengthArgument) {
  using Fn = std::string (*)(const char*, size_t);
  // The casts pick the (const char*, size_t) overload of each pair, so one loop covers all four
  // functions.
  for (Fn fn : {static_cast<Fn>(AnsiToUtf8), static_cast<Fn>(Utf8ToAnsi),
                static_cast<Fn>(UrlEncodeUtf8), static_cast<Fn>(UrlEncode)}) {
    EXPECT_EQ("", fn(nullptr, 0));
    EXPECT_EQ("", fn(nullptr, 5)) << "a null text is empty whatever the length";
    EXPECT_EQ("", fn("", 0));
    EXPECT_EQ("abc", fn("abc", 0)) << "0 means up to the NUL";
    // A shorter length cuts the text. These ASCII letters pass through conversion and encoding
    // unchanged, so each function returns them as given.
    EXPECT_EQ("ab", fn("abc", 2));
  }
  EXPECT_EQ(std::string("a\0b", 3), AnsiToUtf8(std::string("a\0b", 3)))
      << "the string form keeps NUL bytes";
  // The pointer form keeps a NUL as well when the length is given explicitly, since only a length
  // of 0 stops at one.
  EXPECT_EQ(std::string("a\0b", 3), Utf8ToAnsi("a\0b", 3));
}

TEST(TextConvertTest, EveryDoubleByteCharacterRoundTrips) {
  int pairs = 0;
  // Lead bytes 0x81 to 0xFE and trail bytes 0x40 to 0xFE are scanned. Only the pairs the platform
  // decodes as one two-byte character are counted.
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      const std::string ansi = {static_cast<char>(lead), static_cast<char>(trail)};
      char32_t c;
      if (platform::DecodeAnsiChar(ansi.data(), 2, &c) != 2) continue;
      ++pairs;
      const std::string utf8 = AnsiToUtf8(ansi);
      // Code points from U+0800 up to U+FFFF take three UTF-8 bytes, the form the header promises
      // for CJK characters.
      if (c >= 0x800) {
        ASSERT_EQ(3u, utf8.size()) << std::hex << lead << " " << trail;
      }
      // Converting back must give the original pair, so no two of these characters can share a
      // UTF-8 form.
      ASSERT_EQ(ansi, Utf8ToAnsi(utf8)) << std::hex << lead << " " << trail;
    }
  }
  // Keeps the test from passing trivially when the code page decodes few or no pairs.
  EXPECT_GT(pairs, 20000) << "the code page has too few double-byte characters";
}

TEST(TextConvertTest, CutAtEveryByte) {
  const std::string ansi =
      "a\xD6\xD0\x80"
      "b\xCE\xC4";
  const std::string utf8 = AnsiToUtf8(ansi);
  // The UTF-8 form is 11 bytes (1 + 3 + 3 + 1 + 3). Most cuts leave a sequence unfinished, yet
  // each must still give output of at most one byte per input byte; cut 2 gives "a?".
  for (size_t cut = 1; cut <= utf8.size(); ++cut) {
    const ExactBuffer piece(utf8.substr(0, cut));
    const std::string back = Utf8ToAnsi(piece.data(), piece.size());
    EXPECT_FALSE(back.empty()) << "cut " << cut;
    EXPECT_LE(back.size(), cut) << "cut " << cut;
  }
  // A cut right after a lead byte, such as cut 2 giving "a\xD6", must still convert to something
  // rather than nothing.
  for (size_t cut = 1; cut <= ansi.size(); ++cut) {
    const ExactBuffer piece(ansi.substr(0, cut));
    EXPECT_FALSE(AnsiToUtf8(piece.data(), piece.size()).empty()) << "cut " << cut;
  }
}

TEST(UrlEncodeTest, Cases) {
  struct Case {
    const char* name;
    std::string text, encoded;
  } cases[] = {
      {"letters and digits", "AZaz09", "AZaz09"},
      {"blank", "a b", "a+b"},
      {"slash", "/", "%2F"},
      {"unreserved marks are encoded", "-_.~", "%2D%5F%2E%7E"},
      {"url", "http://x.cn/?q=1&r", "http%3A%2F%2Fx%2Ecn%2F%3Fq%3D1%26r"},
      {"control byte", "\x01", "%01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.encoded, UrlEncodeUtf8(c.text)) << c.name;
    // All the inputs are ASCII, so UrlEncode's conversion step must leave them unchanged and both
    // encoders must agree.
    EXPECT_EQ(c.encoded, UrlEncode(c.text)) << c.name;
  }
}

TEST(UrlEncodeUtf8Test, HighBytes) {
  struct Case {
    const char* name;
    std::string text, encoded;
  } cases[] = {
      {"three-byte character", "\xE4\xB8\xAD", "%E4%B8%AD"},
      {"the two bytes after a high byte go with it",
       "\xC2\xB7"
       "a",
       "%C2%B7%61"},
      {"high byte at the end", "a\xE4", "a%E4"},
      {"high byte one before the end", "a\xE4\xB8", "a%E4%B8"},
  };
  for (const Case& c : cases) {
    const ExactBuffer in(c.text);
    EXPECT_EQ(c.encoded, UrlEncodeUtf8(in.data(), in.size())) << c.name;
  }
}

TEST(UrlEncodeTest, ConvertsAnsiFirst) {
  if (!DefaultCodePage()) GTEST_SKIP() << "cases are CP936";
  // The two CP936 bytes become three UTF-8 bytes before encoding, and the blank becomes "+".
  EXPECT_EQ("%E4%B8%AD+a", UrlEncode("\xD6\xD0 a"));
}

}  // namespace
