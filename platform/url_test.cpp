/*
 * Drives ParseUrl through a table of texts. For each text that must parse, it compares the server,
 * port and object. For the rows that must fail, only the returned false is checked, and their
 * other fields are never read.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseUrl, Cases) {
  const struct {
    const char* text;
    bool ok;
    const char* server;
    uint16_t port;
    const char* object;
  } cases[] = {
      {"http://Ab.c/x", true, "Ab.c", 80, "/x"},
      {"http://a.b:8080/p?q=1", true, "a.b", 8080, "/p?q=1"},
      {"https://s", true, "s", 443, "/"},
      {"ftp://f:21", true, "f", 21, "/"},
      {"abc", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"://x/", false, "", 0, ""},
      {"ht tp://x/", false, "", 0, ""},
      {"http://x:/", false, "", 0, ""},
      {"http://x:65536/", false, "", 0, ""},
      {"http://x:0/", false, "", 0, ""},
      {"http://x:8a/", false, "", 0, ""},
      {"http:///path", false, "", 0, ""},
      {"http://[::1]:8080/x", true, "::1", 8080, "/x"},
      {"http://[2001:DB8::1]/", true, "2001:DB8::1", 80, "/"},
      {"http://[::1]", true, "::1", 80, "/"},
      {"http://[::1/x", false, "", 0, ""},
      {"http://[]/", false, "", 0, ""},
      {"http://[zz]/", false, "", 0, ""},
      {"http://[::1]x/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    platform::ParsedUrl url;
    // ASSERT stops the whole test at the first row whose result differs, so fields from an
    // unspecified failed parse are never compared; the streamed text names the row.
    ASSERT_EQ(platform::ParseUrl(c.text, &url), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(url.server, c.server) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.object, c.object) << c.text;
  }
}

}  // namespace
