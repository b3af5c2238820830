#include "tls/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tls {
namespace {

// The first flight of OpenSSL's own client, caught in a memory BIO: what a
// browser's ClientHello looks like, with every extension it brings.
std::string RealClientHello(const std::string& serverName, int minVersion, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  SSL_connect(ssl);
  std::string bytes(BIO_ctrl_pending(out), '\0');
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

std::string Record(uint8_t type, const std::string& payload) {
  std::string r = {static_cast<char>(type), 3, 1, static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xFF)};
  return r + payload;
}

// The handshake bytes of a record stream, framed again in records of at
// most `piece` bytes.
std::string Reframe(const std::string& hello, size_t piece) {
  const std::string handshake = hello.substr(5);
  std::string out;
  for (size_t i = 0; i < handshake.size(); i += piece)
    out += Record(22, handshake.substr(i, piece));
  return out;
}

std::string U16(size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// A hand-made ClientHello, for lengths no real client would send.
struct HelloParts {
  std::string sessionId = std::string(32, 's');
  std::string suites = U16(0x1301) + U16(0x002F);
  std::string compression = std::string(1, '\0');
  std::string extensions;  // the bytes inside the extensions vector
  bool withExtensions = true;
  std::string trailer;  // bytes after the extensions, inside the hello
};

std::string ServerNameExtension(const std::string& listBody) {
  return U16(0) + U16(listBody.size() + 2) + U16(listBody.size()) + listBody;
}
std::string HostEntry(const std::string& name, uint8_t type = 0) {
  return std::string(1, static_cast<char>(type)) + U16(name.size()) + name;
}

std::string HandMade(const HelloParts& p) {
  std::string body = U16(0x0303) + std::string(32, 'r');
  body += static_cast<char>(p.sessionId.size()) + p.sessionId;
  body += U16(p.suites.size()) + p.suites;
  body += static_cast<char>(p.compression.size()) + p.compression;
  if (p.withExtensions) body += U16(p.extensions.size()) + p.extensions;
  body += p.trailer;
  const std::string message = std::string(1, '\1') + '\0' + U16(body.size()) + body;
  return Record(22, message);
}

struct RealCase {
  const char* name;
  std::string serverName;
  int minVersion;
  int maxVersion;
};

std::vector<RealCase> RealCases() {
  std::string longName;
  for (int label = 0; label < 4; ++label)
    longName += std::string(63, static_cast<char>('a' + label)) + ".";
  longName.resize(255);
  return {
      {"TLS 1.3 with SNI", "www.example.test", TLS1_2_VERSION, TLS1_3_VERSION},
      {"TLS 1.3 only, no SNI", "", TLS1_3_VERSION, TLS1_3_VERSION},
      {"TLS 1.2 with SNI", "black.example", TLS1_2_VERSION, TLS1_2_VERSION},
      {"TLS 1.2, no SNI", "", TLS1_2_VERSION, TLS1_2_VERSION},
      {"SNI of 255 bytes", longName, TLS1_2_VERSION, TLS1_3_VERSION},
  };
}

TEST(ReadClientHelloTest, RealHellosGiveTheirServerNameAndEveryPrefixWantsMore) {
  for (const RealCase& c : RealCases()) {
    const std::string hello = RealClientHello(c.serverName, c.minVersion, c.maxVersion);
    ASSERT_GT(hello.size(), 5u) << c.name;
    std::string name = "stale";
    EXPECT_EQ(ECH_PARSED, ReadClientHello(hello, &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
    // What follows the hello (the next flight, a second record) is not read.
    EXPECT_EQ(ECH_PARSED, ReadClientHello(hello + Record(23, "xyz"), &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
    for (size_t cut = 0; cut < hello.size(); ++cut) {
      name = "stale";
      ASSERT_EQ(ECH_NEED_MORE, ReadClientHello(std::string_view(hello).substr(0, cut), &name))
          << c.name << ", cut at " << cut;
      ASSERT_EQ("", name) << c.name << ", cut at " << cut;
    }
  }
}

TEST(ReadClientHelloTest, AHelloSplitOverRecordsIsJoined) {
  const std::string hello = RealClientHello("split.example", TLS1_2_VERSION, TLS1_3_VERSION);
  for (const size_t piece : {1, 2, 3, 4, 7, 100}) {
    const std::string records = Reframe(hello, piece);
    std::string name;
    EXPECT_EQ(ECH_PARSED, ReadClientHello(records, &name)) << "pieces of " << piece;
    EXPECT_EQ("split.example", name) << "pieces of " << piece;
    for (size_t cut = 0; cut < records.size(); ++cut) {
      ASSERT_EQ(ECH_NEED_MORE, ReadClientHello(std::string_view(records).substr(0, cut), &name))
          << "pieces of " << piece << ", cut at " << cut;
    }
  }
}

TEST(ReadClientHelloTest, HandMadeHellos) {
  const std::string good = ServerNameExtension(HostEntry("a.example"));
  struct Case {
    const char* name;
    HelloParts parts;
    EClientHello expected;
    std::string serverName;
  };
  auto with = [](auto change) {
    HelloParts p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"server name", with([&](HelloParts& p) { p.extensions = good; }), ECH_PARSED, "a.example"},
      {"no extensions at all", with([](HelloParts& p) { p.withExtensions = false; }), ECH_PARSED,
       ""},
      {"other extensions only",
       with([](HelloParts& p) { p.extensions = U16(10) + U16(2) + U16(29); }), ECH_PARSED, ""},
      {"the first host_name counts", with([](HelloParts& p) {
         p.extensions = ServerNameExtension(HostEntry("x", 7) + HostEntry("first.example") +
                                            HostEntry("second.example"));
       }),
       ECH_PARSED, "first.example"},
      {"session id of 33 bytes", with([&](HelloParts& p) { p.sessionId.resize(33, 's'); }),
       ECH_NOT_TLS, ""},
      {"odd cipher suite length", with([](HelloParts& p) { p.suites += 'x'; }), ECH_NOT_TLS, ""},
      {"no cipher suites", with([](HelloParts& p) { p.suites.clear(); }), ECH_NOT_TLS, ""},
      {"no compression method", with([](HelloParts& p) { p.compression.clear(); }), ECH_NOT_TLS,
       ""},
      {"extension longer than its block",
       with([](HelloParts& p) { p.extensions = U16(10) + U16(50) + U16(29); }), ECH_NOT_TLS, ""},
      {"server name list longer than its extension",
       with([](HelloParts& p) { p.extensions = U16(0) + U16(4) + U16(40) + "ab"; }), ECH_NOT_TLS,
       ""},
      {"host name longer than its list", with([](HelloParts& p) {
         p.extensions = ServerNameExtension(std::string(1, '\0') + U16(99) + "a");
       }),
       ECH_NOT_TLS, ""},
      {"empty server name list",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(""); }), ECH_NOT_TLS, ""},
      {"empty host name",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(HostEntry("")); }), ECH_NOT_TLS,
       ""},
      {"NUL inside the host name", with([](HelloParts& p) {
         p.extensions = ServerNameExtension(HostEntry(std::string("a\0b.example", 11)));
       }),
       ECH_NOT_TLS, ""},
      {"blank inside the host name",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(HostEntry("a b")); }),
       ECH_NOT_TLS, ""},
      {"two server name extensions", with([&](HelloParts& p) {
         p.extensions = good + ServerNameExtension(HostEntry("b.example"));
       }),
       ECH_NOT_TLS, ""},
      {"bytes after the extensions", with([&](HelloParts& p) {
         p.extensions = good;
         p.trailer = "x";
       }),
       ECH_NOT_TLS, ""},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(c.expected, ReadClientHello(HandMade(c.parts), &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
  }
}

TEST(ReadClientHelloTest, RecordAndHandshakeHeaders) {
  const std::string hello = HandMade(HelloParts{});
  std::string message = hello.substr(5);
  struct Case {
    const char* name;
    std::string bytes;
    EClientHello expected;
  };
  std::string trailing = hello;
  trailing[4] = static_cast<char>(trailing[4] + 1);  // the record claims a byte more
  std::string shortMessage = hello;
  shortMessage[8] = static_cast<char>(shortMessage[8] - 1);  // the hello a byte shorter
  std::string hugeMessage = message;
  hugeMessage[1] = 1;  // 64 KiB and more: can never arrive within the limit
  const Case cases[] = {
      {"nothing yet", "", ECH_NEED_MORE},
      {"handshake record type only", "\x16", ECH_NEED_MORE},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ECH_NOT_TLS},
      {"the first byte of an HTTP request", "G", ECH_NOT_TLS},
      {"application data record", Record(23, message), ECH_NOT_TLS},
      {"SSL 2 style hello", std::string("\x80\x2e\x01\x03\x01", 5), ECH_NOT_TLS},
      {"record major version 2", std::string("\x16\x02", 2), ECH_NOT_TLS},
      {"record minor version 5", std::string("\x16\x03\x05", 3), ECH_NOT_TLS},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5), ECH_NOT_TLS},
      {"record over 2^14", std::string("\x16\x03\x01\x40\x01", 5), ECH_NOT_TLS},
      {"ServerHello instead", Record(22, "\x02" + message.substr(1)), ECH_NOT_TLS},
      {"hello too long for the limit", Record(22, hugeMessage.substr(0, 100)), ECH_NOT_TLS},
      {"hello shorter than its content", shortMessage, ECH_NOT_TLS},
      {"record longer than the hello, rest missing", trailing, ECH_PARSED},
      {"alert record after a hello fragment",
       Record(22, message.substr(0, 10)) + Record(21, "\x02\x28"), ECH_NOT_TLS},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(c.expected, ReadClientHello(c.bytes, &name)) << c.name;
  }
}

TEST(ReadClientHelloTest, RandomBytesNeverCrash) {
  std::mt19937 random(17);
  const std::string hello = RealClientHello("r.example", TLS1_2_VERSION, TLS1_3_VERSION);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = round % 2 == 0 ? std::string(random() % 600, '\0') : hello;
    for (char& c : bytes) {
      if (round % 2 == 0 || random() % 40 == 0) c = static_cast<char>(random());
    }
    if (round % 2 == 0 && !bytes.empty()) bytes[0] = 22;
    std::string name;
    const EClientHello result = ReadClientHello(bytes, &name);
    if (result != ECH_PARSED) {
      ASSERT_EQ("", name) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tls
