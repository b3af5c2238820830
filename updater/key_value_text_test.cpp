/*
 * Table-driven checks that Parse yields exactly the expected map for each input, plus checks of
 * GetValue's found flag and of a second Parse replacing the first.
 */
#include "updater/key_value_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(KeyValueTextTest, ParsesDescriptionLines) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    Map expected;
  };
  // "bom only at start" shows that a mark on a later line stays in that line's key. "no equals
  // ignored" shows that blank and whitespace-only lines are dropped.
  const Case cases[] = {
      {"lf lines",
       "version=2.0\nsrc=http://h/p.7z\n",
       {{"version", "2.0"}, {"src", "http://h/p.7z"}}},
      {"crlf lines", "version=2.0\r\nsrc=u\r\n", {{"version", "2.0"}, {"src", "u"}}},
      {"lone cr", "a=1\rb=2", {{"a", "1"}, {"b", "2"}}},
      {"bom dropped", "\xEF\xBB\xBFversion=2.0", {{"version", "2.0"}}},
      {"bom only at start",
       "a=1\n\xEF\xBB\xBFversion=2",
       {{"a", "1"}, {"\xEF\xBB\xBFversion", "2"}}},
      {"blanks around equals stay", "version = 2.0", {{"version ", " 2.0"}}},
      {"outer blanks and tabs trimmed", " \tversion=2.0 \t", {{"version", "2.0"}}},
      {"later equals in value", "src=http://h/p?a=b", {{"src", "http://h/p?a=b"}}},
      {"last line wins", "version=3\nversion=1", {{"version", "1"}}},
      {"keys are case-sensitive", "Version=3\nversion=1", {{"Version", "3"}, {"version", "1"}}},
      {"no equals ignored", "garbage\n\n  \nx=", {{"x", ""}}},
      {"empty key kept", "=v", {{"", "v"}}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    CKeyValueText text;
    text.Parse(c.text);
    EXPECT_EQ(text.Pairs(), c.expected) << "case: " << c.name;
  }
}

TEST(KeyValueTextTest, GetValueReportsPresence) {
  CKeyValueText text;
  // "version=" gives an empty value but found is true, so an empty value is told apart from a
  // missing key.
  text.Parse("version=\nsrc=u");
  bool found = false;
  EXPECT_EQ(text.GetValue("version", "d", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(text.GetValue("missing", "d", &found), "d");
  EXPECT_FALSE(found);
  text.Parse("other=1");
  // src was present after the first Parse, so this proves that Parse clears the old pairs.
  EXPECT_EQ(text.GetValue("src", "", &found), "") << "a new Parse replaces the old pairs";
  EXPECT_FALSE(found);
}

}  // namespace
