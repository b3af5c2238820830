/*
 * Tests ReadClientHello against hellos built by OpenSSL's client, hand-made hellos with lengths no
 * client sends, unusual record framings and the collection bound. For framings, the answer is also
 * compared with the server name an OpenSSL server reads from the same bytes, so a name the origin
 * would see is never missed. Most tests cut inputs into every prefix or extend them with more
 * bytes, checking that prefixes want more and that a final answer and its name stay put. The name
 * is preset to "stale" so that clearing on every answer but ECH_PARSED shows.
 */
#include "tls/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/tls_hello.h"

namespace tls {
namespace {

using testing_support::EmptyRecords;
using testing_support::Frame;
using testing_support::HandshakeOf;
using testing_support::PaddedTo;
using testing_support::RealClientHello;
using testing_support::Record;
using testing_support::Reframe;
using testing_support::U16;

// The server name an OpenSSL server reads from `bytes` as a client's first
// flight; nothing when it refuses them before it gets that far. What the
// origin at the end of a tunnel would see.
std::optional<std::string> OriginServerName(const std::string& bytes) {
  // Stays empty unless the servername callback runs; the callback stores "" for a hello without a
  // host name, so an empty string and nothing mean different things to the callers.
  std::optional<std::string> seen;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The argument points at the local `seen`; the context is freed before returning, so the pointer
  // is never used after `seen` is gone.
  SSL_CTX_set_tlsext_servername_arg(ctx, &seen);
  SSL_CTX_set_tlsext_servername_callback(
      ctx, +[](SSL* ssl, int*, void* arg) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        *static_cast<std::optional<std::string>*>(arg) = name != nullptr ? name : "";
        return SSL_TLSEXT_ERR_OK;
      });
  SSL* ssl = SSL_new(ctx);
  // The read BIO holds the client bytes; the write BIO catches whatever the server answers, which
  // is dropped. SSL_set_bio hands both to `ssl`, so SSL_free releases them.
  SSL_set_bio(ssl, BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
              BIO_new(BIO_s_mem()));
  // The result is ignored: only whether the callback ran, and what it stored, matters here.
  SSL_accept(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return seen;
}

// Every prefix of `bytes` shorter than `decidedAfter` wants more, every
// longer one gives `expected`: the answer comes at that byte and stays.
void ExpectDecidedAt(const std::string& label, const std::string& bytes, size_t decidedAfter,
                     EClientHello expected) {
  // `cut` runs up to and including the full length, so the whole input is judged too.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::string name = "stale";
    const EClientHello result = ReadClientHello(std::string_view(bytes).substr(0, cut), &name);
    // For "17 empty records" with decidedAfter 85: cuts 0 to 84 expect ECH_NEED_MORE, and cut 85,
    // the full input, expects ECH_MALFORMED.
    ASSERT_EQ(cut < decidedAfter ? ECH_NEED_MORE : expected, result) << label << ", cut at " << cut;
    if (result != ECH_PARSED) {
      // Checks that the "stale" preset was cleared.
      ASSERT_EQ("", name) << label << ", cut at " << cut;
    }
  }
}

// A hand-made ClientHello, for lengths no real client would send.
struct HelloParts {
  // Defaults form a valid hello: a 32-byte session id (the largest accepted), two 2-byte suites
  // and the single null compression method.
  std::string sessionId = std::string(32, 's');
  std::string suites = U16(0x1301) + U16(0x002F);
  std::string compression = std::string(1, '\0');
  std::string extensions;  // the bytes inside the extensions vector
  // False leaves out the extensions length as well, which gives the TLS 1.0-1.2 form without
  // extensions.
  bool withExtensions = true;
  // Bytes after the extensions, still counted in the handshake length, so the extensions no longer
  // fill the body.
  std::string trailer;  // bytes after the extensions, inside the hello
};

// Extension type 0, then extension length = list length + 2, then the list length. For
// HostEntry("a.example") (1+2+9 = 12 bytes), the header is 00 00 00 0e 00 0c.
std::string ServerNameExtension(const std::string& listBody) {
  return U16(0) + U16(listBody.size() + 2) + U16(listBody.size()) + listBody;
}
// One list entry: name_type byte, 2-byte length, the name bytes.
std::string HostEntry(const std::string& name, uint8_t type = 0) {
  return std::string(1, static_cast<char>(type)) + U16(name.size()) + name;
}

// Body: legacy_version 0x0303 and 32 bytes of random, then the three vectors with their prefixes,
// then the extensions and the trailer.
std::string HandMade(const HelloParts& p) {
  std::string body = U16(0x0303) + std::string(32, 'r');
  // The size becomes one byte; a 33-byte session id writes 33 and is refused by the reader, not by
  // this builder.
  body += static_cast<char>(p.sessionId.size()) + p.sessionId;
  body += U16(p.suites.size()) + p.suites;
  body += static_cast<char>(p.compression.size()) + p.compression;
  if (p.withExtensions) body += U16(p.extensions.size()) + p.extensions;
  body += p.trailer;
  // Handshake type 1; the length's high byte is written as 0, so bodies must stay below 2^16. The
  // message then goes into a single record with the default version.
  const std::string message = std::string(1, '\1') + '\0' + U16(body.size()) + body;
  return Record(22, message);
}

struct RealCase {
  const char* name;
  std::string serverName;
  int minVersion;
  int maxVersion;
};

// Four labels of 63 letters, each followed by a dot, make 256 bytes; cutting to 255 drops the last
// dot.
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
    // More than a record header means OpenSSL produced some handshake bytes.
    ASSERT_GT(hello.size(), 5u) << c.name;
    std::string name = "stale";
    EXPECT_EQ(ECH_PARSED, ReadClientHello(hello, &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
    // What follows the hello (the next flight, a second record) is not read.
    EXPECT_EQ(ECH_PARSED, ReadClientHello(hello + Record(23, "xyz"), &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
    // Every strict prefix wants more and leaves the name cleared: no answer is given before the
    // hello's last byte.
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
  // Pieces of 1 to 3 bytes put even the 4-byte handshake header across records.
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
  // Starts from the valid default HelloParts and applies one change, so each case differs from a
  // good hello in a single rule.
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
      {"names of other types are skipped", with([](HelloParts& p) {
         // The type-7 entry comes first and is skipped; the host name after it is still read.
         p.extensions = ServerNameExtension(HostEntry("x", 7) + HostEntry("first.example"));
       }),
       ECH_PARSED, "first.example"},
      {"two host names in the list", with([](HelloParts& p) {
         p.extensions =
             ServerNameExtension(HostEntry("first.example") + HostEntry("second.example"));
       }),
       ECH_MALFORMED, ""},
      {"session id of 33 bytes", with([&](HelloParts& p) { p.sessionId.resize(33, 's'); }),
       ECH_MALFORMED, ""},
      {"odd cipher suite length", with([](HelloParts& p) { p.suites += 'x'; }), ECH_MALFORMED, ""},
      {"no cipher suites", with([](HelloParts& p) { p.suites.clear(); }), ECH_MALFORMED, ""},
      {"no compression method", with([](HelloParts& p) { p.compression.clear(); }), ECH_MALFORMED,
       ""},
      {"extension longer than its block",
       with([](HelloParts& p) { p.extensions = U16(10) + U16(50) + U16(29); }), ECH_MALFORMED, ""},
      {"server name list longer than its extension",
       with([](HelloParts& p) { p.extensions = U16(0) + U16(4) + U16(40) + "ab"; }), ECH_MALFORMED,
       ""},
      {"host name longer than its list", with([](HelloParts& p) {
         // The entry claims 99 name bytes, but its list holds only one.
         p.extensions = ServerNameExtension(std::string(1, '\0') + U16(99) + "a");
       }),
       ECH_MALFORMED, ""},
      {"empty server name list",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(""); }), ECH_MALFORMED, ""},
      {"empty host name",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(HostEntry("")); }),
       ECH_MALFORMED, ""},
      {"NUL inside the host name", with([](HelloParts& p) {
         // The explicit length keeps the NUL inside the std::string.
         p.extensions = ServerNameExtension(HostEntry(std::string("a\0b.example", 11)));
       }),
       ECH_MALFORMED, ""},
      {"blank inside the host name",
       with([](HelloParts& p) { p.extensions = ServerNameExtension(HostEntry("a b")); }),
       ECH_MALFORMED, ""},
      {"two server name extensions", with([&](HelloParts& p) {
         p.extensions = good + ServerNameExtension(HostEntry("b.example"));
       }),
       ECH_MALFORMED, ""},
      {"bytes after the extensions", with([&](HelloParts& p) {
         p.extensions = good;
         p.trailer = "x";
       }),
       ECH_MALFORMED, ""},
  };
  // Expected names are "" for every refused hello, so this also checks that the "stale" preset was
  // cleared.
  for (const Case& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(c.expected, ReadClientHello(HandMade(c.parts), &name)) << c.name;
    EXPECT_EQ(c.serverName, name) << c.name;
  }
}

// Each rule is judged at the byte that breaks it, not earlier and not later,
// and stays judged whatever follows.
TEST(ReadClientHelloTest, RecordAndHandshakeHeaders) {
  // 81-byte message (4 header + 77 body) in one record: 86 bytes in all.
  const std::string hello = HandMade(HelloParts{});
  const std::string message = hello.substr(5);
  struct Case {
    const char* name;
    std::string bytes;
    EClientHello expected;
    size_t decidedAfter;  // bytes; prefixes shorter than this want more
  };
  std::string trailing = hello;
  // The record length low byte goes from 81 to 82. The hello still completes at byte 86 and is
  // read then, while the record is cut.
  trailing[4] = static_cast<char>(trailing[4] + 1);  // the record claims a byte more
  std::string shortMessage = hello;
  // Index 8 is the handshake length's low byte (5 record bytes, type, three length bytes). A
  // 76-byte body leaves one byte for the 2-byte extensions length, so it is refused once 80
  // message bytes are in, at 85.
  shortMessage[8] = static_cast<char>(shortMessage[8] - 1);  // the hello a byte shorter
  std::string hugeMessage = message;
  // Handshake length high byte: decided at the 7th byte, 5 record bytes plus type and this byte.
  hugeMessage[1] = 1;                                // 2^16 bytes and more
  // Body length 0xfffc = 65532, plus the 4-byte header, is exactly 65536.
  const std::string largest("\x01\x00\xff\xfc", 4);  // 64 KiB with its header
  const std::string overLargest("\x01\x00\xff\xfd", 4);
  // Decision points are traced byte by byte. "ServerHello after empty records": 3*5 + 5 + 1 = 21.
  // "Header split over records": 6 + 5 + 3 = 14. "Alert after a fragment": 5 + 10 + 1 = 16.
  const Case cases[] = {
      {"nothing yet", "", ECH_NEED_MORE, 0},
      {"handshake record type only", "\x16", ECH_NEED_MORE, 0},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ECH_NOT_TLS, 1},
      {"application data record first", Record(23, message), ECH_NOT_TLS, 1},
      {"change_cipher_spec record first", Record(20, "\x01"), ECH_NOT_TLS, 1},
      {"SSL 2 style hello", std::string("\x80\x2e\x01\x03\x01", 5), ECH_NOT_TLS, 1},
      {"record version 2.0, hello to come", std::string("\x16\x02\x00\x00", 4), ECH_NEED_MORE, 0},
      {"record version 3.5, hello to come", std::string("\x16\x03\x05\x00\x30", 5), ECH_NEED_MORE,
       0},
      {"empty record, hello to come", std::string("\x16\x03\x01\x00\x00", 5), ECH_NEED_MORE, 0},
      {"16 empty records", EmptyRecords(16), ECH_NEED_MORE, 0},
      {"17 empty records", EmptyRecords(17), ECH_MALFORMED, 17 * 5},
      {"record of 2^14, cut", std::string("\x16\x03\x01\x40\x00\x01", 6), ECH_NEED_MORE, 0},
      {"record of 2^14 + 1", std::string("\x16\x03\x01\x40\x01", 5), ECH_MALFORMED, 5},
      {"record length high byte over 2^14", std::string("\x16\x03\x01\x41", 4), ECH_MALFORMED, 4},
      {"ServerHello instead", Record(22, "\x02" + message.substr(1)), ECH_MALFORMED, 6},
      {"ServerHello after empty records", EmptyRecords(3) + Record(22, "\x02"), ECH_MALFORMED, 21},
      {"hello of 2^16 bytes and more", Record(22, hugeMessage.substr(0, 100)), ECH_MALFORMED, 7},
      {"hello of 64 KiB, cut", Record(22, largest + "abc"), ECH_NEED_MORE, 0},
      {"hello of 64 KiB + 1", Record(22, overLargest + "abc"), ECH_MALFORMED, 9},
      {"hello header split over records", Record(22, "\x01") + Record(22, "\x00\xff\xfd"),
       ECH_MALFORMED, 14},
      {"hello shorter than its content", shortMessage, ECH_MALFORMED, hello.size() - 1},
      {"record longer than the hello, rest missing", trailing, ECH_PARSED, hello.size()},
      {"alert record after a hello fragment",
       Record(22, message.substr(0, 10)) + Record(21, "\x02\x28"), ECH_MALFORMED, 16},
      {"application data record after a hello fragment",
       Record(22, message.substr(0, 10)) + EmptyRecords(1) + Record(23, "xyz"), ECH_MALFORMED, 21},
  };
  for (const Case& c : cases) ExpectDecidedAt(c.name, c.bytes, c.decidedAfter, c.expected);
}

// Framings a client may choose for a real hello. Each is checked against
// what an OpenSSL server reads from the same bytes: whenever the origin
// finds a server name, so must the reader, or the tunnel is closed.
TEST(ReadClientHelloTest, RecordFramingsOfARealHello) {
  // This hello fits one record, so it frames the same handshake bytes in other records below.
  const std::string hello = RealClientHello("frame.example", TLS1_2_VERSION, TLS1_3_VERSION);
  const std::string handshake = HandshakeOf(hello);
  // Fifty bytes cut the message inside its body, so head and tail are each incomplete.
  const std::string head = handshake.substr(0, 50);
  const std::string tail = handshake.substr(50);
  // The origin must read the plain hello; otherwise the comparisons below would prove nothing.
  ASSERT_EQ(std::optional<std::string>("frame.example"), OriginServerName(hello));
  struct Case {
    std::string name;
    std::string bytes;
    EClientHello expected;
  };
  std::vector<Case> cases;
  // Includes 0x0000 and 0xFFFF, values no client sends, which must still parse since the reader
  // leaves record versions alone.
  for (const uint16_t version : {0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0000, 0xFFFF}) {
    char label[32];
    std::snprintf(label, sizeof label, "record version %04x", version);
    // A 16384-byte piece holds this whole handshake in one record.
    cases.push_back({label, Frame(handshake, 16384, version), ECH_PARSED});
  }
  // A padded handshake of 20000 bytes needs two records of at most 2^14.
  const size_t padded = 20000;  // over 2^14: the hello spans records
  const size_t largest = 65536;
  cases.insert(
      cases.end(),
      {
          {"versions differing between records",
           Frame(head, 50, 0x0301) + Frame(tail.substr(0, 100), 100, 0xFFFF) +
               Frame(tail.substr(100), 100, 0x0000),
           ECH_PARSED},
          {"records of 1 byte", Frame(handshake, 1), ECH_PARSED},
          {"records of 100 bytes", Frame(handshake, 100), ECH_PARSED},
          {"one empty record first", EmptyRecords(1) + hello, ECH_PARSED},
          {"16 empty records first", EmptyRecords(16) + hello, ECH_PARSED},
          {"8 empty records before and 8 between",
           EmptyRecords(8) + Frame(head, 16384) + EmptyRecords(8) + Frame(tail, 16384), ECH_PARSED},
          {"empty records after the hello are not read", hello + EmptyRecords(40), ECH_PARSED},
          {"17 empty records first", EmptyRecords(17) + hello, ECH_MALFORMED},
          {"16 empty records before and 1 between",
           EmptyRecords(16) + Frame(head, 16384) + EmptyRecords(1) + Frame(tail, 16384),
           ECH_MALFORMED},
          {"hello over 16 KiB in records of 16384 bytes", Frame(PaddedTo(hello, padded), 16384),
           ECH_PARSED},
          {"hello over 16 KiB in records of 100 bytes", Frame(PaddedTo(hello, padded), 100),
           ECH_PARSED},
          {"hello of 64 KiB", Frame(PaddedTo(hello, largest), 16384), ECH_PARSED},
          {"hello of 64 KiB + 1", Frame(PaddedTo(hello, largest + 1), 16384), ECH_MALFORMED},
          {"alert record between pieces",
           Frame(head, 16384) + Record(21, "\x02\x28") + Frame(tail, 16384), ECH_MALFORMED},
          {"application data record between pieces", Frame(head, 16384) + Record(23, tail),
           ECH_MALFORMED},
          {"change_cipher_spec record between pieces",
           Frame(head, 16384) + Record(20, "\x01") + Frame(tail, 16384), ECH_MALFORMED},
      });
  for (const Case& c : cases) {
    std::string name = "stale";
    const EClientHello result = ReadClientHello(c.bytes, &name);
    EXPECT_EQ(c.expected, result) << c.name;
    EXPECT_EQ(result == ECH_PARSED ? "frame.example" : "", name) << c.name;
    // Compared only when both sides find a name; ECH_MALFORMED answers close the tunnel whatever
    // the origin reads.
    const std::optional<std::string> origin = OriginServerName(c.bytes);
    if (origin.has_value() && result == ECH_PARSED) {
      EXPECT_EQ(*origin, name) << c.name;
    }
    // More bytes never turn the answer.
    std::string again;
    // An alert record appended after a final answer must change neither the answer nor the name.
    EXPECT_EQ(result, ReadClientHello(c.bytes + Record(21, "\x02\x28"), &again)) << c.name;
    EXPECT_EQ(name, again) << c.name;
  }
}

// The caller collects at most kMaxClientHelloBytes: a hello complete within
// them is read, one that is not is refused at the bound, and bytes past the
// bound that would complete it change nothing.
TEST(ReadClientHelloTest, CollectionBound) {
  const std::string hello = RealClientHello("bound.example", TLS1_2_VERSION, TLS1_3_VERSION);
  // The largest handshake message the reader takes, 65536 bytes with its header.
  const std::string largest = PaddedTo(hello, 65536);
  struct Case {
    const char* name;
    std::string bytes;
    EClientHello expected;
  };
  // A hello whose first `ones` bytes come in records of 1 byte, the rest in
  // records of 2^14; with the right count it ends exactly at the bound.
  const std::string atBound = PaddedTo(hello, 65532);
  // `ones` 1-byte pieces (6 bytes each with header) followed by the rest in 16384-byte records.
  const auto split = [&](size_t ones) {
    return Frame(atBound.substr(0, ones), 1) + Frame(atBound.substr(ones), 16384);
  };
  // Solves 6*ones + rest + 5*records = 131072. For 65532 bytes: ones 13104 leaves 52428 bytes in 4
  // records, and 78624 + 52428 + 20 = 131072.
  size_t ones = 0;
  while (ones < atBound.size() &&
         6 * ones + (atBound.size() - ones) + 5 * ((atBound.size() - ones + 16383) / 16384) !=
             kMaxClientHelloBytes) {
    ++ones;
  }
  const std::string exact = split(ones);
  // Fails if the search ran out without hitting the bound exactly.
  ASSERT_EQ(kMaxClientHelloBytes, exact.size());
  // 6-byte records: 10923 records make 120151 bytes, within the bound. 5-byte records: 13108
  // records make 131076 bytes, past it. One more 1-byte record adds 5 header bytes past the bound.
  const Case cases[] = {
      {"64 KiB in records of 6 bytes", Frame(largest, 6), ECH_PARSED},
      {"64 KiB in records of 5 bytes", Frame(largest, 5), ECH_MALFORMED},
      {"hello ending at the bound", exact, ECH_PARSED},
      {"hello ending a record past the bound", split(ones + 1), ECH_MALFORMED},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    const std::string_view bytes = c.bytes;
    const EClientHello result = ReadClientHello(bytes, &name);
    EXPECT_EQ(c.expected, result) << c.name;
    EXPECT_EQ(result == ECH_PARSED ? "bound.example" : "", name) << c.name;
    // Only inputs reaching the bound have a cut there to check.
    if (bytes.size() < kMaxClientHelloBytes) continue;
    // Judged at the bound, and never waited for past it.
    EXPECT_EQ(ECH_NEED_MORE, ReadClientHello(bytes.substr(0, kMaxClientHelloBytes - 1), &name))
        << c.name;
    EXPECT_EQ(result, ReadClientHello(bytes.substr(0, kMaxClientHelloBytes), &name)) << c.name;
  }
  // Anything at the bound is final, even a stream of records too small to
  // hold a hello.
  std::string name;
  // 6-byte records of 1 byte: the first 131072 bytes hold 21845 records and 2 bytes more, far
  // short of the hello, yet the answer is already final.
  EXPECT_EQ(ECH_MALFORMED,
            ReadClientHello(Frame(largest, 1).substr(0, kMaxClientHelloBytes), &name));
}

TEST(ReadClientHelloTest, RandomBytesNeverCrash) {
  // A fixed seed makes every run draw the same inputs.
  std::mt19937 random(17);
  const std::string hello = RealClientHello("r.example", TLS1_2_VERSION, TLS1_3_VERSION);
  for (int round = 0; round < 2000; ++round) {
    // Even rounds use up to 599 random bytes; odd rounds use the real hello with about one byte in
    // 40 replaced.
    std::string bytes = round % 2 == 0 ? std::string(random() % 600, '\0') : hello;
    for (char& c : bytes) {
      if (round % 2 == 0 || random() % 40 == 0) c = static_cast<char>(random());
    }
    // Starting with 22 sends even-round input into the record reader rather than stopping at
    // ECH_NOT_TLS.
    if (round % 2 == 0 && !bytes.empty()) bytes[0] = 22;
    std::string name;
    const EClientHello result = ReadClientHello(bytes, &name);
    if (result != ECH_PARSED) {
      ASSERT_EQ("", name) << "round " << round;
    }
    if (!bytes.empty() && bytes[0] == 22) {
      ASSERT_NE(ECH_NOT_TLS, result) << "round " << round;
    }
    // Only final answers are extended: one more random byte must change neither the answer nor the
    // name.
    if (result == ECH_NEED_MORE) continue;
    std::string again;
    ASSERT_EQ(result, ReadClientHello(bytes + static_cast<char>(random()), &again))
        << "round " << round;
    ASSERT_EQ(name, again) << "round " << round;
  }
}

}  // namespace
}  // namespace tls
