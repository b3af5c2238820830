#include "config/host_key.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"

namespace {

struct HostCase {
  const char* name;
  std::string host;
  EHostText encoding;
  std::string key;
};

// Each host gives its key, and the key is its own key: a host canonical once
// is never changed by a second pass (a name ending in two dots, which no
// resolver accepts, keeps one of them). A host the system's own address
// parser reads, as the connection to the origin does, must have the key
// that names that address.
void ExpectKeys(const HostCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const HostCase& c = cases[i];
    const std::string key = CanonicalHostKey(c.host, c.encoding);
    EXPECT_EQ(key, c.key) << c.name;
    if (key.empty() || key.back() != '.') {
      EXPECT_EQ(CanonicalHostKey(key, c.encoding), key) << c.name << ": key of the key";
    }
    const uint32_t address = platform::InetAddr(c.host);
    if (address != platform::kInaddrNone) {
      EXPECT_EQ(key, platform::InetNtoa(address)) << c.name << ": what the system connects to";
    }
  }
}

TEST(CanonicalHostKeyTest, OneFormForEveryWriting) {
  const HostCase cases[] = {
      {"plain", "a.example", EHT_UTF8, "a.example"},
      {"capitals", "A.Example", EHT_UTF8, "a.example"},
      {"one final dot", "a.example.", EHT_UTF8, "a.example"},
      {"only one final dot", "a.example..", EHT_UTF8, "a.example."},
      {"UTF-8", "\xE4\xB8\xAD\xE6\x96\x87.example", EHT_UTF8, "xn--fiq228c.example"},
      {"GBK", "\xD6\xD0\xCE\xC4.example", EHT_ANSI, "xn--fiq228c.example"},
      {"capital non-ASCII letter maps", "\xC3\x9C.example", EHT_UTF8, "xn--tda.example"},
      {"A-label stays", "XN--FIQ228C.example.", EHT_UTF8, "xn--fiq228c.example"},
      {"malformed UTF-8 stays", "\xD6\xD0\xCE\xC4.example", EHT_UTF8, "\xD6\xD0\xCE\xC4.example"},
      {"empty", "", EHT_UTF8, ""},
      {"a dot alone", ".", EHT_UTF8, ""},
      {"ideographic full stop as the final dot", "\xC3\xBC.example\xE3\x80\x82", EHT_UTF8,
       "xn--tda.example"},
      {"number inside a name", "0x7f.example", EHT_UTF8, "0x7f.example"},
      {"last label a word after numbers", "1.2.3.com", EHT_UTF8, "1.2.3.com"},
      {"last label not a hex number", "1.2.3.0xg", EHT_UTF8, "1.2.3.0xg"},
      {"A-label with a character no host holds stays", "\xE2\x84\x80.\xC3\xBC", EHT_UTF8,
       "\xE2\x84\x80.\xC3\xBC"},  // U+2100 maps to "a/c"
      {"bytes of no character in the code page stay", "x\xE5:1.example", EHT_ANSI,
       "x\xE5:1.example"},
      {"read up to a NUL byte, as the resolver does", std::string("Black.Example\0.x", 16),
       EHT_UTF8, "black.example"},
  };
  ExpectKeys(cases, std::size(cases));
}

// A host whose last label is a number names an IPv4 address the way browsers
// and the system's resolver read it; every spelling has the dotted key.
TEST(CanonicalHostKeyTest, NumericHostsAreDottedAddresses) {
  const HostCase cases[] = {
      {"dotted stays", "192.168.0.1", EHT_UTF8, "192.168.0.1"},
      {"one decimal number", "2130706433", EHT_UTF8, "127.0.0.1"},
      {"two parts", "127.1", EHT_UTF8, "127.0.0.1"},
      {"three parts", "127.0.1", EHT_UTF8, "127.0.0.1"},
      {"hex part and filler", "0x7f.1", EHT_UTF8, "127.0.0.1"},
      {"capital hex", "0X7F.0X1", EHT_UTF8, "127.0.0.1"},
      {"octal part", "0177.0.0.1", EHT_UTF8, "127.0.0.1"},
      {"one hex number", "0x7F000001", EHT_UTF8, "127.0.0.1"},
      {"empty hex is zero", "0x.0x.0x.0x", EHT_UTF8, "0.0.0.0"},
      {"zero alone", "0", EHT_UTF8, "0.0.0.0"},
      {"final dot", "127.0.0.1.", EHT_UTF8, "127.0.0.1"},
      {"leading zeros without end", "0000000000000000000000000000177.1", EHT_UTF8, "127.0.0.1"},
      {"long hex", "0x000000000000000000000000007f.1", EHT_UTF8, "127.0.0.1"},
      {"highest", "4294967295", EHT_UTF8, "255.255.255.255"},
      {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", EHT_UTF8, "127.0.0.1"},
      // Numbers that make no address keep their text: they name no server.
      {"part above 255", "256.0.0.1", EHT_UTF8, "256.0.0.1"},
      {"last part too big for what it fills", "1.2.65536", EHT_UTF8, "1.2.65536"},
      {"above 32 bits", "4294967296", EHT_UTF8, "4294967296"},
      {"far above 32 bits", "99999999999999999999999999", EHT_UTF8, "99999999999999999999999999"},
      {"five parts", "1.2.3.4.5", EHT_UTF8, "1.2.3.4.5"},
      {"8 is no octal digit", "08.0.0.1", EHT_UTF8, "08.0.0.1"},
      {"empty part", "1..2.3", EHT_UTF8, "1..2.3"},
      {"name before the numbers", "a.1.2.3", EHT_UTF8, "a.1.2.3"},
  };
  ExpectKeys(cases, std::size(cases));
}

// A host holding ":" is an IPv6 address: one text per address, and the IPv4
// key for an IPv4-mapped one, which reaches that IPv4 host.
TEST(CanonicalHostKeyTest, Ipv6HostsHaveTheirShortestText) {
  const HostCase cases[] = {
      {"loopback", "::1", EHT_UTF8, "::1"},
      {"every group written", "0:0:0:0:0:0:0:1", EHT_UTF8, "::1"},
      {"capitals and leading zeros", "2001:0DB8:0000:0000:0000:0000:0000:0001", EHT_UTF8,
       "2001:db8::1"},
      {"longest zero run", "2001:db8:0:0:1:0:0:0", EHT_UTF8, "2001:db8:0:0:1::"},
      {"first of equal runs", "2001:0:0:1:0:0:1:1", EHT_UTF8, "2001::1:0:0:1:1"},
      {"one zero group stays", "2001:db8:0:1:1:1:1:1", EHT_UTF8, "2001:db8:0:1:1:1:1:1"},
      {"all zero", "0::0", EHT_UTF8, "::"},
      {"no dotted tail", "::1.2.3.4", EHT_UTF8, "::102:304"},
      {"IPv4-mapped, dotted", "::FFFF:127.0.0.1", EHT_UTF8, "127.0.0.1"},
      {"IPv4-mapped, hex", "::ffff:7f00:1", EHT_UTF8, "127.0.0.1"},
      {"IPv4-mapped, every group", "0:0:0:0:0:FFFF:0A00:0001", EHT_UTF8, "10.0.0.1"},
      {"zone kept", "FE80::1%ETH0", EHT_UTF8, "fe80::1%eth0"},
      {"no address", "1:2:3", EHT_UTF8, "1:2:3"},
      {"IPv4 part not an address", "::ffff:127.1", EHT_UTF8, "::ffff:127.1"},
      {"brackets are no address", "[::1]", EHT_UTF8, "[::1]"},
      {"unclosed bracket", "[::1", EHT_UTF8, "[::1"},
  };
  ExpectKeys(cases, std::size(cases));
}

}  // namespace
