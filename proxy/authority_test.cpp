#include "proxy/authority.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A Host value is cut at the bracket of an IPv6 address, not at its first
// colon; what names no server gets port 0, which no connection is made to.
TEST(SplitHostValueTest, BracketsAndWhatNamesNoServer) {
  const struct {
    std::string value;
    std::string key;  // "": not looked at (no server is named)
    uint16_t port;
  } cases[] = {
      {"Example.Test", "example.test", 80},
      {"example.test.:8080", "example.test", 8080},
      {"[::1]:8080", "::1", 8080},
      {"[2001:DB8::1]", "2001:db8::1", 80},
      {"[::ffff:127.0.0.1]:81", "127.0.0.1", 81},  // an IPv4-mapped address is its IPv4 key
      {"example.test:99999", "example.test", 0},
      {"[::1", "", 0},
      {"::1:80", "", 0},
      {"2001:db8::1", "", 0},
      {"[zz]:80", "", 0},
      {"[::1]x", "", 0},
      {"[::1]:", "::1", 0},
      {"a[b]:80", "", 0},
  };
  for (const auto& c : cases) {
    std::string key;
    uint16_t port = 1;
    SplitHostValue(c.value, &key, &port);
    if (!c.key.empty()) {
      EXPECT_EQ(key, c.key) << c.value;
    }
    EXPECT_EQ(port, c.port) << c.value;
  }
}

}  // namespace
