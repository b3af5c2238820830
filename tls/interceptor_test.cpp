/*
 * Tests CInterceptor in three parts: the certificate authority that Init creates or loads in a
 * folder, the leaf certificates it issues per host, and Serve, which runs TLS on an accepted
 * socket, reads one request head and writes back what a callback returns. Every fixture works in a
 * fresh temporary folder that TearDown deletes. CA tests inspect ca.pem and ca.key on disk. Leaf
 * tests check the issued PEMs with OpenSSL against the CA. Serve tests pair a real OpenSSL client
 * thread with one Serve call on a loopback listener. Init has to succeed before certificates are
 * asked for or Serve is called.
 */
#include "tls/interceptor.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace tls {
namespace {

namespace fs = std::filesystem;

// Deleter for X509Ptr, so a parsed certificate is released even when an ASSERT leaves the test
// early.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first PEM certificate from a read-only memory BIO. An empty or unparsable string gives
// a null pointer, which is how the tests notice an empty or broken PEM. Once parsed, the
// certificate no longer needs the BIO, so the BIO is freed here.
X509Ptr ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// A missing file yields an empty string, because the stream fails without throwing. The
// broken-pair test relies on this when a case removes a file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Masking with perms::all keeps only the 0777 bits and drops setuid, setgid and sticky. The result
// can then be compared directly with owner_all or owner_read | owner_write.
fs::perms Mode(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

// Seconds from `from` to `to`.
long SecondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0;
  int seconds = 0;
  // ASN1_TIME_diff splits the difference into whole days plus leftover seconds, and both carry the
  // same sign.
  ASN1_TIME_diff(&days, &seconds, from, to);
  // Multiplying by 86400L keeps the sum in long. For example, 199 days and 0 seconds gives
  // 17,193,600.
  return days * 86400L + seconds;
}

// Each test gets its own folder under the system temp directory, with a random number in the name.
// m_caDir is a nested path that does not exist yet, so Init must create it, and the CA test checks
// the mode it gets.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The trailing slash lets the tests append file names directly to m_root and m_caDir.
    m_root = (fs::temp_directory_path() / ("tls_test_" + std::to_string(random()))).string() + "/";
    fs::create_directories(m_root);
    m_caDir = m_root + "config/ombrel/ca/";
  }
  // Deletes the generated CA key along with everything else the test wrote.
  void TearDown() override { fs::remove_all(m_root); }

  std::string m_root;
  std::string m_caDir;
};

// ---- the CA ----

using CaTest = TempDirTest;

// Before Init, Ready is false and both getters return empty. After Init, the folder must be 0700,
// the key 0600, and the certificate a self-signed P-256 CA with a critical basicConstraints and
// keyCertSign.
TEST_F(CaTest, MadeOnceOwnerOnlyWithTheExtensionsOfACa) {
  CInterceptor interceptor;
  EXPECT_FALSE(interceptor.Ready());
  EXPECT_EQ("", interceptor.CaCertificatePem());
  EXPECT_EQ("", interceptor.LeafCertificatePem("a.example"));
  ASSERT_TRUE(interceptor.Init(m_caDir)) << interceptor.LastError();
  EXPECT_TRUE(interceptor.Ready());
  // owner_all is mode 0700: only the owner can list or enter the CA folder.
  EXPECT_EQ(fs::perms::owner_all, Mode(m_caDir));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, Mode(m_caDir + "ca.key"));
  EXPECT_EQ(ReadFile(m_caDir + "ca.pem"), interceptor.CaCertificatePem());

  X509Ptr ca = ParsePem(interceptor.CaCertificatePem());
  ASSERT_TRUE(ca);
  EXPECT_EQ(1, X509_check_ca(ca.get()));
  const int bc = X509_get_ext_by_NID(ca.get(), NID_basic_constraints, -1);
  ASSERT_GE(bc, 0);
  EXPECT_EQ(1, X509_EXTENSION_get_critical(X509_get_ext(ca.get(), bc)));
  EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  char group[64] = {};
  ASSERT_EQ(1, EVP_PKEY_get_group_name(key, group, sizeof group, nullptr));
  EXPECT_STREQ("prime256v1", group);
  EXPECT_EQ(1, X509_verify(ca.get(), key)) << "self-signed";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, cn, sizeof cn);
  // rfind with position 0 can only match at the start, so the result is 0 exactly when the common
  // name begins with the expected prefix.
  EXPECT_EQ(0, std::string(cn).rfind("Ombrel Filter CA ", 0)) << cn;
  const long lifetime = SecondsBetween(X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get()));
  // Allows a lifetime from 3650 to 3652 days, which is 315,360,000 to 315,532,800 seconds.
  EXPECT_GE(lifetime, 3650L * 86400);
  EXPECT_LE(lifetime, 3652L * 86400);

  // A second start loads the same pair and changes nothing.
  const std::string key1 = ReadFile(m_caDir + "ca.key");
  CInterceptor again;
  ASSERT_TRUE(again.Init(m_caDir)) << again.LastError();
  EXPECT_EQ(interceptor.CaCertificatePem(), again.CaCertificatePem());
  EXPECT_EQ(key1, ReadFile(m_caDir + "ca.key"));
  // The directory must hold exactly two entries, so Init leaves no temporary or lock files beside
  // the pair.
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(m_caDir), fs::directory_iterator()) - 1)
      << "ca.pem and ca.key only";
}

// Each case damages one file of a freshly made pair. A new instance must then fail, report an
// error and expose no certificate. It must also leave both files byte for byte as it found them
// instead of replacing them.
TEST_F(CaTest, ABrokenPairFailsAndIsLeftAsItIs) {
  CInterceptor other;
  // The key of this second CA is well formed but does not match the certificate of any case
  // folder.
  ASSERT_TRUE(other.Init(m_root + "other/"));
  const std::string otherKey = ReadFile(m_root + "other/ca.key");
  struct Case {
    const char* name;
    const char* file;   // the file changed
    std::string bytes;  // its new content; empty: removed
  };
  const Case cases[] = {
      {"garbage key", "ca.key", "not a key\n"},
      {"garbage certificate", "ca.pem",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"key missing", "ca.key", ""},
      {"certificate missing", "ca.pem", ""},
      {"key of another CA", "ca.key", otherKey},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, so damage from one case cannot affect the next. For example,
    // round 0 uses "case0/".
    const std::string dir = m_root + "case" + std::to_string(round++) + "/";
    {
      // The scope ends this instance before its files are changed underneath it.
      CInterceptor first;
      ASSERT_TRUE(first.Init(dir)) << c.name;
    }
    const std::string path = dir + c.file;
    if (c.bytes.empty()) {
      fs::remove(path);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    }
    // These snapshots are taken after the damage. A removed file reads as "", so recreating it
    // would change the snapshot.
    const std::string pem = ReadFile(dir + "ca.pem");
    const std::string key = ReadFile(dir + "ca.key");
    CInterceptor broken;
    EXPECT_FALSE(broken.Init(dir)) << c.name;
    EXPECT_FALSE(broken.Ready()) << c.name;
    EXPECT_NE("", broken.LastError()) << c.name;
    EXPECT_EQ("", broken.CaCertificatePem()) << c.name;
    EXPECT_EQ(pem, ReadFile(dir + "ca.pem")) << c.name;
    EXPECT_EQ(key, ReadFile(dir + "ca.key")) << c.name;
    // ca.pem must still exist unless the case removed it. Only "certificate missing" expects
    // false: its bytes are empty and its file is ca.pem.
    EXPECT_EQ(!c.bytes.empty() || std::string(c.file) != "ca.pem", fs::exists(dir + "ca.pem"))
        << c.name;
  }
}

// Six instances call Init on the same folder, which does not exist yet, at the same time. All six
// must succeed and end up with the certificate on disk, so no start keeps a CA of its own.
TEST_F(CaTest, StartsAtTheSameMomentShareOnePair) {
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<CInterceptor>> interceptors;
  for (int i = 0; i < kStarts; ++i) interceptors.push_back(std::make_unique<CInterceptor>());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& interceptor : interceptors) {
    // The raw pointer is captured by value. The unique_ptrs in `interceptors` outlive every thread
    // because the threads are joined first.
    threads.emplace_back([&, p = interceptor.get()] { ok += p->Init(m_caDir) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kStarts, ok.load());
  for (auto& interceptor : interceptors) {
    EXPECT_EQ(ReadFile(m_caDir + "ca.pem"), interceptor->CaCertificatePem());
  }
}

// ---- leaf certificates ----

class LeafTest : public TempDirTest {
 protected:
  // An ASSERT failing in SetUp stops the test before its body runs.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(m_interceptor.Init(m_caDir));
    m_ca = ParsePem(m_interceptor.CaCertificatePem());
    ASSERT_TRUE(m_ca);
  }

  // X509_verify_cert with the CA as the only trust anchor, for a TLS server.
  int Verify(X509* leaf) {
    // With the CA as the only store entry, the leaf must chain directly to it. The SSL_SERVER
    // purpose also makes verification check the leaf's key usages for server use.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, m_ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    const int ok = X509_verify_cert(ctx);
    const int error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // Returning the OpenSSL error code rather than a bool lets a failing EXPECT show which check
    // failed.
    return ok == 1 ? X509_V_OK : error;
  }

  // The second argument, 2, is what TheCacheKeepsTheRecentlyUsedHosts relies on as a cache of two
  // hosts.
  CInterceptor m_interceptor{CInterceptor::kIoTimeoutMs, 2};
  X509Ptr m_ca;
};

// For every host, the leaf must chain to the CA and match that host only. It must not be a CA,
// must carry both key identifiers and serverAuth, and must be valid for 199 days starting about a
// day ago. Its serial must be positive and 120 to 128 bits long.
TEST_F(LeafTest, VerifiesUnderTheCaForItsHostOnly) {
  struct Case {
    std::string host;
    bool ip;
    std::string matches;  // a name or address the leaf must match
    std::string differs;  // one it must not
  };
  const Case cases[] = {
      {"blocked.example", false, "blocked.example", "www.blocked.example"},
      {"Mixed.Case.Example", false, "mixed.case.example", "case.example"},
      {"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
      {"::1", true, "::1", "::2"},
  };
  for (const Case& c : cases) {
    X509Ptr leaf = ParsePem(m_interceptor.LeafCertificatePem(c.host));
    ASSERT_TRUE(leaf) << c.host;
    EXPECT_EQ(X509_V_OK, Verify(leaf.get())) << c.host;
    if (c.ip) {
      EXPECT_EQ(1, X509_check_ip_asc(leaf.get(), c.matches.c_str(), 0)) << c.host;
      EXPECT_NE(1, X509_check_ip_asc(leaf.get(), c.differs.c_str(), 0)) << c.host;
      // NEVER_CHECK_SUBJECT limits the match to SAN entries. An address literal must therefore not
      // appear as a DNS name there.
      EXPECT_NE(1, X509_check_host(leaf.get(), c.matches.c_str(), 0,
                                   X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr))
          << c.host << ": an address is no DNS name";
    } else {
      EXPECT_EQ(1, X509_check_host(leaf.get(), c.matches.c_str(), 0,
                                   X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr))
          << c.host << ": the name is in the SAN";
      EXPECT_NE(1, X509_check_host(leaf.get(), c.differs.c_str(), 0, 0, nullptr)) << c.host;
    }
    EXPECT_EQ(0, X509_check_ca(leaf.get())) << c.host;
    // X509_check_issued compares the leaf's authority key id with the CA's.
    EXPECT_NE(nullptr, X509_get0_authority_key_id(leaf.get())) << c.host;
    EXPECT_NE(nullptr, X509_get0_subject_key_id(leaf.get())) << c.host;
    EXPECT_EQ(X509_V_OK, X509_check_issued(m_ca.get(), leaf.get())) << c.host;
    EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER) << c.host;
    EXPECT_TRUE(X509_get_key_usage(leaf.get()) & KU_DIGITAL_SIGNATURE) << c.host;
    EXPECT_EQ(0,
              X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(m_ca.get())));
    // Exactly 199 days, which is 17,193,600 seconds.
    EXPECT_EQ(199L * 86400,
              SecondsBetween(X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get())));
    // Valid from about a day ago.
    const long age = -X509_cmp_time(X509_get0_notBefore(leaf.get()), nullptr);
    // X509_cmp_time returns -1 for a time before now, so its negation must be 1.
    EXPECT_EQ(1, age) << "notBefore lies in the past";
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    const long sinceStart = SecondsBetween(X509_get0_notBefore(leaf.get()), now);
    ASN1_TIME_free(now);
    // The start must lie between 86,395 and 87,000 seconds before now: a day back, give or take
    // the stated slack.
    EXPECT_GE(sinceStart, 86400 - 5) << c.host;
    EXPECT_LE(sinceStart, 86400 + 600) << c.host;
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial)) << c.host;
    // The serial must be non-negative and between 120 and 128 bits long.
    EXPECT_GE(BN_num_bits(serial), 120) << c.host;
    EXPECT_LE(BN_num_bits(serial), 128) << c.host;
    BN_free(serial);
  }
}

// None of these may yield a certificate: an empty name, a blank, a comma list, brackets, a line
// break, a slash, 254 characters, a colon in a name, or an embedded NUL. The three-argument
// std::string keeps the NUL inside the host instead of ending it.
TEST_F(LeafTest, HostsThatCantBeNamedGetNoCertificate) {
  const std::string cases[] = {
      "",
      "a b.example",
      "a,DNS:evil.example",
      "[::1]",
      "a\nb",
      "evil.example/",
      std::string(254, 'a'),
      "a:b.example",
      std::string("a\0b", 3),
  };
  for (const std::string& host : cases) {
    EXPECT_EQ("", m_interceptor.LeafCertificatePem(host)) << host;
  }
  // 253 characters is the longest accepted name, one below the rejected 254-character case.
  EXPECT_NE("", m_interceptor.LeafCertificatePem(std::string(253, 'a'))) << "the longest DNS name";
}

// With room for two hosts: a, then b, then a again leaves b as the least recent. Issuing c
// therefore drops b, while a still returns its cached PEM.
TEST_F(LeafTest, TheCacheKeepsTheRecentlyUsedHosts) {
  // The cache of this fixture holds two hosts.
  const std::string a = m_interceptor.LeafCertificatePem("a.example");
  EXPECT_EQ(a, m_interceptor.LeafCertificatePem("a.example"));
  // The uppercase spelling returns the cached PEM, so the cache key ignores case.
  EXPECT_EQ(a, m_interceptor.LeafCertificatePem("A.EXAMPLE")) << "names compare without case";
  const std::string b = m_interceptor.LeafCertificatePem("b.example");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, m_interceptor.LeafCertificatePem("a.example"));  // a is the most recent now
  m_interceptor.LeafCertificatePem("c.example");                // b goes
  EXPECT_EQ(a, m_interceptor.LeafCertificatePem("a.example"));
  const std::string b2 = m_interceptor.LeafCertificatePem("b.example");
  // A leaf issued again after eviction must differ from the first one, yet still verify under the
  // CA.
  EXPECT_NE(b, b2) << "issued anew after it left the cache";
  EXPECT_EQ(X509_V_OK, Verify(ParsePem(b2).get()));
}

// ---- serving a connection ----

struct ClientResult {
  // verify stays -1 unless the handshake completed. closeNotify is set only when reading ended
  // with a TLS close_notify from the server.
  bool handshake = false;
  long verify = -1;
  std::string alpn;
  std::string received;
  bool closeNotify = false;
};

// A TLS client on its own thread that trusts only `caPem` and checks `host`.
struct ClientOptions {
  std::string host;
  std::string request;
  size_t writePiece = 0;    // > 0: the request in SSL_writes of this many bytes
  bool plainBytes = false;  // send `request` without TLS
  bool silent = false;      // connect and say nothing
};

// Connects to the loopback port with 10-second time-outs, so a server that hangs cannot block the
// test forever. In plain and silent modes it skips TLS and only collects what arrives. Otherwise
// it handshakes, records the chosen ALPN, writes the request in pieces and reads until the stream
// ends.
ClientResult RunClient(uint16_t port, const std::string& caPem, const ClientOptions& o) {
  ClientResult result;
  const platform::SOCKET s = platform::CreateTcpSocket();
  platform::SetRecvTimeoutMs(s, 10000);
  platform::SetSendTimeoutMs(s, 10000);
  if (platform::Connect(s, platform::InetAddr("127.0.0.1"), platform::Htons(port)) != 0) {
    platform::CloseSocket(s);
    return result;
  }
  // Both modes read until the server closes or the time-out expires. Anything the server sends,
  // such as a TLS alert, lands in `received`.
  if (o.silent || o.plainBytes) {
    if (o.plainBytes) platform::Send(s, o.request.data(), static_cast<int>(o.request.size()), 0);
    char buffer[4096];
    int n;
    while ((n = platform::Recv(s, buffer, sizeof buffer, 0)) > 0) result.received.append(buffer, n);
    platform::CloseSocket(s);
    return result;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509Ptr ca = ParsePem(caPem);
  // X509_STORE_add_cert takes its own reference, so `ca` may be freed when this function returns.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get());
  // With SSL_VERIFY_PEER and no callback, a chain that fails to verify makes SSL_connect fail.
  // SSL_set1_host below adds the host name to that check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // ALPN wire format: length-prefixed "h2", then "http/1.1". The serve tests expect the server to
  // pick http/1.1 even though h2 is offered first.
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  if (o.host.find_first_not_of("0123456789.:") != std::string::npos) {
    SSL_set_tlsext_host_name(ssl, o.host.c_str());
  }
  SSL_set1_host(ssl, o.host.c_str());
  SSL_set_fd(ssl, s);
  if (SSL_connect(ssl) == 1) {
    result.handshake = true;
    result.verify = SSL_get_verify_result(ssl);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    // A piece of 0 writes the whole request at once. A piece of 3 splits a 45-byte head into 15
    // writes. An empty request writes nothing.
    const size_t piece = o.writePiece > 0 ? o.writePiece : o.request.size();
    for (size_t i = 0; i < o.request.size(); i += piece) {
      const std::string part = o.request.substr(i, piece);
      SSL_write(ssl, part.data(), static_cast<int>(part.size()));
    }
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) result.received.append(buffer, n);
    // n is the last SSL_read result, which is at most 0. SSL_ERROR_ZERO_RETURN distinguishes a
    // clean TLS shutdown from a bare TCP close or an error.
    result.closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  platform::CloseSocket(s);
  return result;
}

class ServeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A client's write to a socket the server has closed must fail, not end the test.
    platform::IgnoreSigpipe();
    ASSERT_TRUE(m_interceptor.Init(m_caDir));
    m_listener = platform::CreateTcpSocket();
    ASSERT_EQ(0, platform::Bind(m_listener, platform::InetAddr("127.0.0.1"), 0));
    // A backlog of 16 covers the eight clients that ManyConnectionsAtOnce connects before any is
    // accepted.
    ASSERT_EQ(0, platform::Listen(m_listener, 16));
    ASSERT_EQ(0, platform::GetSockNamePort(m_listener, &m_port));
  }
  void TearDown() override {
    platform::CloseSocket(m_listener);
    TempDirTest::TearDown();
  }

  // served is Serve's result. responds counts callback calls. head is the last head the callback
  // received.
  struct Outcome {
    bool served = false;
    int responds = 0;
    std::string head;
    ClientResult client;
  };

  // One client against one Serve call for `host`.
  Outcome ServeOne(
      const std::string& host, const ClientOptions& options,
      const std::string& response = "HTTP/1.1 302 Found\r\nLocation: http://block/\r\n\r\n") {
    Outcome out;
    // The client starts before Accept, because Accept blocks until a connection arrives.
    std::thread client(
        [&] { out.client = RunClient(m_port, m_interceptor.CaCertificatePem(), options); });
    const platform::SOCKET s = platform::Accept(m_listener, nullptr, nullptr);
    // Serve hands the callback the request head and writes back the string it returns.
    out.served = m_interceptor.Serve(s, host, [&](const std::string& head) {
      ++out.responds;
      out.head = head;
      return response;
    });
    // The socket is closed before join, so a client reading until end of stream can finish.
    platform::CloseSocket(s);
    client.join();
    return out;
  }

  // A 300 ms time-out keeps the silent and no-request cases short. The client's 10-second
  // time-outs mean the server gives up first.
  CInterceptor m_interceptor{/*ioTimeoutMs=*/300};
  platform::SOCKET m_listener = platform::INVALID_SOCKET;
  uint16_t m_port = 0;
};

// For DNS names and both address forms, the handshake must verify and choose http/1.1. The
// callback must run once with exactly the head, and the response must arrive whole, followed by
// close_notify.
TEST_F(ServeTest, AVerifyingClientGetsTheResponseAndCloseNotify) {
  const std::string head = "GET /x?y=1 HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
  const std::string response =
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/block\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string host;
    size_t writePiece;
    std::string sentAfterHead;
  };
  const Case cases[] = {
      {"DNS name", "blocked.example", 0, ""},
      {"IPv4 literal", "127.0.0.1", 0, ""},
      {"IPv6 literal", "::1", 0, ""},
      {"head in one-byte records", "blocked.example", 1, ""},
      {"head in records of three", "blocked.example", 3, ""},
      {"a body after the head is not passed on", "blocked.example", 0, "body bytes"},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.host = c.host;
    options.request = head + c.sentAfterHead;
    options.writePiece = c.writePiece;
    const Outcome out = ServeOne(c.host, options, response);
    EXPECT_TRUE(out.served) << c.name;
    EXPECT_TRUE(out.client.handshake) << c.name;
    EXPECT_EQ(X509_V_OK, out.client.verify) << c.name;
    EXPECT_EQ("http/1.1", out.client.alpn) << c.name;
    EXPECT_EQ(1, out.responds) << c.name;
    // The head ends at the blank line, so "body bytes" sent after it never reach the callback.
    EXPECT_EQ(head, out.head) << c.name;
    EXPECT_EQ(response, out.client.received) << c.name;
    EXPECT_TRUE(out.client.closeNotify) << c.name;
  }
}

TEST_F(ServeTest, ALargeResponseArrivesWhole) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
  // 43 is the length of the status line, header and blank line, so the loop adds exactly 200,000
  // body bytes cycling a to z. That spans many TLS records.
  for (int i = 0; response.size() < 200000 + 43; ++i) response += static_cast<char>('a' + i % 26);
  ClientOptions options;
  options.host = "big.example";
  options.request = "GET / HTTP/1.1\r\n\r\n";
  const Outcome out = ServeOne("big.example", options, response);
  EXPECT_TRUE(out.served);
  EXPECT_EQ(response, out.client.received);
}

// Each case must make Serve return false, never call the callback, and send back no HTTP text.
TEST_F(ServeTest, FailuresSendNoResponse) {
  struct Case {
    const char* name;
    std::string serveHost;
    ClientOptions options;
  };
  ClientOptions plain;
  plain.plainBytes = true;
  plain.request = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
  ClientOptions silent;
  silent.silent = true;
  ClientOptions noHead;  // a handshake, then nothing within the time-out
  noHead.host = "blocked.example";
  ClientOptions noBlankLine;  // a head that never ends
  noBlankLine.host = "blocked.example";
  // The head gets kMaxRequestHead more bytes after the request line and never reaches a blank
  // line.
  noBlankLine.request = "GET / HTTP/1.1\r\n" + std::string(CInterceptor::kMaxRequestHead, 'h');
  // "a b" gets no certificate, as HostsThatCantBeNamedGetNoCertificate shows. The client stays
  // silent because no handshake can happen.
  ClientOptions unnamable;
  unnamable.silent = true;
  const Case cases[] = {
      {"plain HTTP instead of a handshake", "blocked.example", plain},
      {"a client that says nothing", "blocked.example", silent},
      {"no request after the handshake", "blocked.example", noHead},
      {"a head over the limit", "blocked.example", noBlankLine},
      {"a host no certificate can name", "a b", unnamable},
  };
  for (const Case& c : cases) {
    const Outcome out = ServeOne(c.serveHost, c.options);
    EXPECT_FALSE(out.served) << c.name;
    EXPECT_EQ(0, out.responds) << c.name;
    // A TLS alert may come back; a response never does.
    EXPECT_EQ(std::string::npos, out.client.received.find("HTTP/")) << c.name;
  }
}

TEST_F(ServeTest, ManyConnectionsAtOnce) {
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  std::vector<ClientResult> results(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ClientOptions options;
      options.host = "many.example";
      options.request = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
      results[i] = RunClient(m_port, m_interceptor.CaCertificatePem(), options);
    });
  }
  std::vector<std::thread> servers;
  std::atomic<int> served{0};
  for (int i = 0; i < kClients; ++i) {
    // Connections are accepted one at a time on this thread, and each socket goes to its own Serve
    // thread.
    const platform::SOCKET s = platform::Accept(m_listener, nullptr, nullptr);
    servers.emplace_back([&, s] {
      // Every thread issues or finds the same leaf at once; each answer
      // repeats the request line, so no response can go to the wrong client.
      const bool ok = m_interceptor.Serve(s, "many.example", [](const std::string& head) {
        // Client 3, for example, must receive "HTTP/1.1 200 OK\r\n\r\nGET /3 HTTP/1.1".
        return "HTTP/1.1 200 OK\r\n\r\n" + head.substr(0, head.find("\r\n"));
      });
      served += ok ? 1 : 0;
      platform::CloseSocket(s);
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : servers) t.join();
  EXPECT_EQ(kClients, served.load());
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(results[i].handshake) << i;
    EXPECT_EQ(X509_V_OK, results[i].verify) << i;
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nGET /" + std::to_string(i) + " HTTP/1.1", results[i].received)
        << i;
  }
}

}  // namespace
}  // namespace tls
