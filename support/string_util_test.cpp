/*
 * Table-driven tests of the string helpers, one test per function family, with each case naming
 * itself in its failure message. The cases aim at the edges: empty input and separators, NUL bytes
 * inside strings, overlapping matches, integer overflow, and output longer than a fixed buffer
 * would hold.
 */
#include "support/string_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(SplitStringTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
  };
  // Each case lists the exact pieces, and the returned count must equal their number; a text with
  // k separators expects k + 1 pieces.
  const Case cases[] = {
      {"empty pieces kept", "a,,b,", ",", {"a", "", "b", ""}},
      {"empty separator", "a,b", "", {"a,b"}},
      {"empty text", "", ",", {""}},
      {"only separators", ",,", ",", {"", "", ""}},
      {"no separator in text", "abc", ",", {"abc"}},
      {"multi-byte separator", "a\r\nb\r\n\r\nc", "\r\n", {"a", "b", "", "c"}},
      {"overlapping separator", "aaa", "aa", {"", "a"}},
      {"NUL bytes", std::string("x\0y\0", 4), std::string("\0", 1), {"x", "y", ""}},
  };
  for (const Case& c : cases) {
    // The vector starts non-empty so that every case also checks that SplitString clears it before
    // filling it.
    std::vector<std::string> pieces = {"stale"};
    const int count = SplitString(c.text, c.separator, &pieces);
    EXPECT_EQ(c.pieces, pieces) << c.name;
    EXPECT_EQ(static_cast<int>(c.pieces.size()), count) << c.name;
  }
}

TEST(JoinStringsTest, SeparatorOnlyBetweenNeighbours) {
  EXPECT_EQ("", JoinStrings({}, ","));
  EXPECT_EQ("a", JoinStrings({"a"}, ","));
  EXPECT_EQ("a\r\n\r\nb", JoinStrings({"a", "", "b"}, "\r\n"));
  // Joining what was split gives the text back.
  std::vector<std::string> pieces;
  // The text ends in the separator, so it splits with a trailing empty piece, which the join turns
  // back into the final "\r\n".
  SplitString("GET / HTTP/1.1\r\nHost: a\r\n", "\r\n", &pieces);
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: a\r\n", JoinStrings(pieces, "\r\n"));
}

TEST(TrimStringTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string chars;
    std::string expected;
  };
  // "empty set" keeps the text whole: with nothing to drop, the first kept byte is index 0 and the
  // last kept byte is the final index.
  const Case cases[] = {
      {"blanks and tabs only", " \t \t", " \t", ""}, {"both ends", "\t a b \t", " \t", "a b"},
      {"inner kept", "a \t b", " \t", "a \t b"},     {"empty", "", " \t", ""},
      {"other set", "xxabcxy", "xy", "abc"},         {"empty set", "  a  ", "", "  a  "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, TrimString(c.text, c.chars)) << c.name;

  // "\t" trims to an empty string yet stays an element; TrimAll never removes items, so the count
  // stays 3.
  std::vector<std::string> items = {" a ", "\t", "b\t"};
  EXPECT_EQ(3, TrimAll(&items));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), items);
}

TEST(IntegerTextTest, Conversions) {
  EXPECT_EQ("-2147483648", IntToString(INT_MIN));
  EXPECT_EQ("0", IntToString(0));
  EXPECT_EQ("4294967295", UIntToString(UINT_MAX));

  struct Case {
    std::string text;
    int expected;
  };
  // Overflow is checked both just past each limit and far past it. The three-byte text with an
  // embedded NUL shows that parsing stops at the first non-digit byte, even though the std::string
  // goes on.
  const Case cases[] = {
      {"123", 123},
      {"  \t\r\n42", 42},
      {"-17", -17},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"1 2", 1},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999", INT_MIN},
      {std::string("7\0"
                   "9",
                   3),
       7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, StringToInt(c.text)) << "text: " << c.text;
}

TEST(ToLowerAsciiTest, OnlyAsciiLettersChange) {
  // "@", "[", "`" and "{" sit just outside the letter ranges, so they catch an off-by-one in the
  // bounds. The high bytes and the NUL must pass through unchanged; only the leading "AZ" and the
  // final "X" change.
  const std::string text =
      std::string("AZaz@[`{09 \xC4\xE3\xB5\xC0", 14) + std::string(1, '\0') + "X";
  const std::string expected =
      std::string("azaz@[`{09 \xC4\xE3\xB5\xC0", 14) + std::string(1, '\0') + "x";
  EXPECT_EQ(expected, ToLowerAscii(text));
}

TEST(ReplaceAllTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string search;
    std::string replacement;
    std::string expected;
  };
  const Case cases[] = {
      {"CR to LF", "a\rb\r\nc\r", "\r", "\n", "a\nb\n\nc\n"},
      {"replacement contains search", "aXb", "X", "XX", "aXXb"},
      {"replacement contains search, repeated", "XX", "X", "aXa", "aXaaXa"},
      {"no occurrence", "abc", "d", "e", "abc"},
      {"empty search changes nothing", "abc", "", "x", "abc"},
      {"to empty", "a--b--", "--", "", "ab"},
      {"overlapping occurrences left to right", "aaaa", "aa", "b", "bb"},
      {"whole text", "abc", "abc", "", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceAll(&text, c.search, c.replacement);
    EXPECT_EQ(c.expected, text) << c.name;
  }
}

TEST(FormatStringTest, FormatsAndNeverCuts) {
  EXPECT_EQ("http=127.0.0.1:8080;", FormatString("http=%s:%d;", "127.0.0.1", 8080));
  EXPECT_EQ("", FormatString("%s", ""));

  // Longer than the 8192 bytes a fixed buffer would hold.
  const std::string longText(20000, 'x');
  const std::string formatted = FormatString("[%s]%d", longText.c_str(), 7);
  // The 20000 x bytes plus "[", "]" and "7" give 20003 bytes.
  ASSERT_EQ(longText.size() + 3, formatted.size());
  EXPECT_EQ("[" + longText + "]7", formatted);
}

TEST(NewGuidStringTest, RandomVersion4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = NewGuidString();
    ASSERT_EQ(36u, guid.size()) << guid;
    for (size_t k = 0; k < guid.size(); ++k) {
      // Dashes fall at 8, 13, 18 and 23: after the first 8 hex digits, then after each later group
      // of 4 and its dash.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ('-', guid[k]) << guid;
      } else {
        EXPECT_TRUE((guid[k] >= '0' && guid[k] <= '9') || (guid[k] >= 'a' && guid[k] <= 'f'))
            << guid << " at " << k;
      }
    }
    // Character 14 is the high nibble of byte 6, which NewGuidString forces to 4.
    EXPECT_EQ('4', guid[14]) << guid;
    // Character 19 is the high nibble of byte 8. With its top two bits forced to 10, it can only
    // be 8, 9, a or b.
    EXPECT_NE(std::string::npos, std::string("89ab").find(guid[19])) << guid;
    seen.insert(guid);
  }
  // The set drops duplicates, so 100 entries means that no GUID repeated.
  EXPECT_EQ(100u, seen.size());
}

}  // namespace
