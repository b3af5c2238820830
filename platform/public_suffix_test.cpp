#include "platform/public_suffix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PublicSuffixTest, SuffixesAndSites) {
  const struct {
    std::string host;
    bool suffix;
  } cases[] = {
      {"com", true},
      {"co.uk", true},
      {"github.io", true},  // the list's private section counts
      {"test", true},       // one label, not in the list
      {"localhost", true},
      {"xn--fiq228c", true},
      {"xn--55qx5d.cn", true},  // a listed name given as its A-label
      {"", true},
      {"CO.UK.", true},  // a key written otherwise is read as its canonical form
      {"example.com", false},
      {"www.example.co.uk", false},
      {"user.github.io", false},
      {"a.test", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsPublicSuffix(c.host), c.suffix) << "'" << c.host << "'";
  }
}

}  // namespace
