// CONNECT through the real proxy, with real TLS: curl and openssl's s_client
// as the browser, a TLS origin on 127.0.0.1 under a test CA of its own, and
// the installation's CA made in a private folder. Host names reach
// 127.0.0.1 through the resolver's test override; black and danger names
// need no address, since the proxy never connects for them.
#include <gtest/gtest.h>
#include <openssl/ssl.h>


#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/filter_lists.h"
#include "config/proxy_config.h"
#include "platform/net.h"
#include "proxy/connect_tunnel.h"
#include "proxy/proxy_http_serv.h"
#include "support/file_util.h"
#include "support/socket_util.h"
#include "testing/local_http_server.h"
#include "testing/local_tls_server.h"
#include "testing/test_client.h"
#include "testing/tls_hello.h"
#include "tls/client_hello.h"
#include "tls/interceptor.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LocalConnection;
using testing_support::LocalHttpServer;
using testing_support::LocalTlsServer;
using testing_support::RunCommand;
using testing_support::TestClient;

// The page every origin in these tests serves; a Curl result that holds it means the proxy let the
// request reach the origin, which the host-decision loop checks against the origin's request
// count.
const char kOriginBody[] = "tls origin page";
// Configure writes these as RedirectUrl and DangerRedirectUrl, so a refused host's 302 names them;
// curl is not told to follow redirects, so nothing is ever fetched from them.
const char kBlockUrl[] = "http://block.example/b";
const char kDangerUrl[] = "http://dangerpage.example/d";

// Contents for the white, black and danger host files, then the [Https] Intercept switch and the
// paused flag; cases fill it by position, so {"", "black.test"} lists only a black host, with
// interception on and filtering not paused.
struct Lists {
  std::string white, black, danger;
  bool intercept = true;
  bool paused = false;
};

class ConnectTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder named after it, so ini files, the proxy's CA and the origin's CA
  // never carry over from one test to the next.
  void SetUp() override {
    m_dir =
        fs::temp_directory_path() /
        ("connect_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_config.m_strIniFile = (m_dir / "tarnwick.ini").string();
    m_config.m_strWorkIniFile = (m_dir / "work.ini").string();
    g_pConfig = &m_config;
    // The client check answers true for every socket, so curl and the test clients are accepted.
    m_server.SetProductClientCheckForTesting([](platform::SOCKET) { return true; });
    m_server.SetCaDirForTesting((m_dir / "ca").string() + "/");
    // A 1500 ms limit for the first bytes to be told lies below the 2500 ms silences and the
    // slow-piece cases used below, yet keeps each case short.
    m_server.SetConnectTunnelTimesForTesting(/*helloMs=*/1500, /*idleMs=*/0);
    // Port 0 lets the system pick a free port, read back later as m_nPort.
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1"));
    // The origin's certificate comes from its own CA; origin-ca.pem holds that CA, so a curl
    // trusting only it fails whenever the proxy intercepts and presents a certificate from its own
    // CA instead.
    m_origin = std::make_unique<LocalTlsServer>((m_dir / "origin-ca").string() + "/",
                                                LocalTlsServer::Page(kOriginBody));
    ASSERT_TRUE(m_origin->ready());
    WriteStringToFile((m_dir / "origin-ca.pem").string(), m_origin->CaPem(), "wb");
    for (const char* name : {"allowed.test", "white.test", "black.test", "sub.black.test"}) {
      platform::SetResolveOverrideForTesting(name, platform::InetAddr("127.0.0.1"));
    }
  }
  void TearDown() override {
    for (const char* name : {"allowed.test", "white.test", "black.test", "sub.black.test"}) {
      platform::SetResolveOverrideForTesting(name, 0);
    }
    m_server.Stop();
    g_pConfig = nullptr;
    fs::remove_all(m_dir);
  }

  // Writes each list to its own file, then an ini naming those files, the redirect URLs and the
  // interception switch, and loads it. Paused is set and the temporary white hosts are cleared
  // under the config lock, so one case's temporary entries never let a later case pass.
  // UpdateInterception runs after Load so the interceptor follows the new Intercept value, and
  // only then is the CA copied to product-ca.pem for curl and openssl.
  void Configure(const Lists& lists) {
    std::string ini = "\xEF\xBB\xBF[Option]\r\n";
    const std::map<std::string, std::string> files = {{"WhiteHostFile", lists.white},
                                                      {"BlackHostFile", lists.black},
                                                      {"DangerHostFile", lists.danger}};
    for (const auto& [key, content] : files) {
      const std::string path = (m_dir / (key + ".txt")).string();
      WriteStringToFile(path, content + "\n\n\n", "wb");
      ini += key + "=" + path + "\r\n";
    }
    ini += std::string("RedirectUrl=") + kBlockUrl + "\r\nDangerRedirectUrl=" + kDangerUrl +
           "\r\nallow_visit_danger=on\r\n";
    ini +=
        std::string("[Https]\r\nEnabled=1\r\nIntercept=") + (lists.intercept ? "1" : "0") + "\r\n";
    WriteStringToFile(m_config.m_strIniFile, ini, "wb");
    m_config.Load();
    {
      CLockRerav guard(m_config.m_lock);
      m_config.m_bPaused = lists.paused ? 1 : 0;
      m_config.m_lists.m_setTmpWhiteHost.Clear();
    }
    m_server.UpdateInterception();
    WriteStringToFile((m_dir / "product-ca.pem").string(), ReadCa(), "wb");
  }

  // A failed read is ignored and leaves the string empty, so product-ca.pem is then empty and any
  // verification against it fails.
  std::string ReadCa() const {
    std::string pem;
    ReadFileToString((m_dir / "ca" / "ca.pem").string(), &pem, "rb");
    return pem;
  }

  // curl through the proxy, verifying with `caFile`: "<http_connect> <code>
  // <redirect_url>|<body>", with curl's exit status in *status.
  std::string Curl(const std::string& url, const std::string& caFile, int* status = nullptr) {
    // --noproxy '' sends every host through the proxy. The -w text follows the body, and rfind
    // takes the last bar, so a bar inside a body does not split it. The two parts are swapped: a
    // body "tls origin page" with codes "200 200 " (an empty redirect leaves the trailing blank)
    // gives "200 200 |tls origin page". Output without a bar is returned as it is.
    const std::string out =
        RunCommand("curl -s --max-time 20 --noproxy '' --proxy http://127.0.0.1:" +
                       std::to_string(m_server.m_nPort) + " --cacert " + (m_dir / caFile).string() +
                       " -w '|%{http_connect} %{http_code} %{redirect_url}' '" + url + "' 2>&1",
                   status);
    const size_t bar = out.rfind('|');
    if (bar == std::string::npos) return out;
    return out.substr(bar + 1) + "|" + out.substr(0, bar);
  }

  std::string OriginUrl(const std::string& host, const std::string& path = "/page") const {
    return "https://" + host + ":" + std::to_string(m_origin->port()) + path;
  }

  fs::path m_dir;
  CProxyConfig m_config;
  CProxyHttpServ m_server;
  std::unique_ptr<LocalTlsServer> m_origin;
};

TEST_F(ConnectTest, HostDecisionThroughRealTls) {
  const std::string origin = std::to_string(m_origin->port());
  // Each expect reads "<CONNECT status> <HTTP status> <redirect>|<body>". "403 000 |" is a refused
  // CONNECT: no TLS and no HTTP exchange follow, so curl reports 000.
  const struct {
    const char* name;
    Lists lists;
    std::string url;
    const char* caFile;
    std::string expect;  // what Curl gives, the body after '|' included
  } cases[] = {
      {"allowed host: the origin's own certificate, untouched",
       {},
       OriginUrl("allowed.test"),
       "origin-ca.pem",
       "200 200 |" + std::string(kOriginBody)},
      {"black host: the block redirect under the product's CA",
       {"", "black.test"},
       "https://black.test/any?x=1",
       "product-ca.pem",
       "200 302 " + std::string(kBlockUrl) + "|"},
      {"a host under a black domain",
       {"", "black.test"},
       "https://sub.black.test:8443/",
       "product-ca.pem",
       "200 302 " + std::string(kBlockUrl) + "|"},
      {"danger host: the danger page with the encoded https:// URL",
       {"", "", "danger.test"},
       "https://danger.test/x?y",
       "product-ca.pem",
       "200 302 " + std::string(kDangerUrl) +
           "?allow_visit_danger=on&https%3A%2F%2Fdanger%2Etest%2Fx%3Fy|"},
      {"danger host on another port keeps the port in the URL",
       {"", "", "danger.test"},
       "https://danger.test:8443/x",
       "product-ca.pem",
       "200 302 " + std::string(kDangerUrl) +
           "?allow_visit_danger=on&https%3A%2F%2Fdanger%2Etest%3A8443%2Fx|"},
      {"interception off: 403 and nothing reached",
       {"", "black.test", "", false},
       "https://black.test/",
       "product-ca.pem",
       "403 000 |"},
      {"paused: a black host passes",
       {"", "black.test", "", true, true},
       OriginUrl("black.test"),
       "origin-ca.pem",
       "200 200 |" + std::string(kOriginBody)},
      {"white host passes even when black",
       {"white.test", "white.test"},
       OriginUrl("white.test"),
       "origin-ca.pem",
       "200 200 |" + std::string(kOriginBody)},
  };
  for (const auto& c : cases) {
    Configure(c.lists);
    // Counting requests before and after each case proves a refused host never reached the origin,
    // not merely that curl saw another answer.
    const int before = m_origin->Requests();
    const std::string out = Curl(c.url, c.caFile);
    EXPECT_EQ(out, c.expect) << c.name;
    // Only the cases whose expected output holds the origin's body should add exactly one request.
    const bool reached = c.expect.find(kOriginBody) != std::string::npos;
    EXPECT_EQ(m_origin->Requests() - before, reached ? 1 : 0) << c.name;
  }
  // The page over TLS carries the product CA's certificate for that host.
  Configure({"", "black.test"});
  int status = 0;
  // s_client checks the intercepted certificate's chain against the proxy's CA and its name
  // against black.test; port 443 is never connected to, because a black host gets the page from
  // the proxy itself.
  const std::string chain =
      RunCommand("openssl s_client -proxy 127.0.0.1:" + std::to_string(m_server.m_nPort) +
                     " -connect black.test:443 -servername black.test -CAfile " +
                     (m_dir / "product-ca.pem").string() +
                     " -verify_return_error -verify_hostname black.test </dev/null 2>&1",
                 &status);
  EXPECT_NE(chain.find("Verify return code: 0 (ok)"), std::string::npos) << chain;
}

// CONNECT [::1]:P, as curl sends it for https://[::1]:P/: split at the
// bracket, tunnelled to the origin listening on ::1, and decided by the key
// "::1" (an intercepted tunnel shows the certificate for that address).
TEST_F(ConnectTest, Ipv6LiteralTarget) {
  // Given the same CA folder as m_origin, so the test expects origin-ca.pem from SetUp to verify
  // this origin as well.
  LocalTlsServer origin6((m_dir / "origin-ca").string() + "/", LocalTlsServer::Page(kOriginBody),
                         "::1");
  ASSERT_TRUE(origin6.ready());
  const std::string authority = "[::1]:" + std::to_string(origin6.port());
  Configure({});
  EXPECT_EQ(Curl("https://" + authority + "/page", "origin-ca.pem"),
            "200 200 |" + std::string(kOriginBody));
  EXPECT_EQ(origin6.Requests(), 1);
  // Black-listing "::1" keeps the request count at the 1 left by the first curl: the second
  // CONNECT is answered by the proxy alone.
  Configure({"", "::1"});
  EXPECT_EQ(Curl("https://" + authority + "/x", "product-ca.pem"),
            "200 302 " + std::string(kBlockUrl) + "|");
  EXPECT_EQ(origin6.Requests(), 1) << "a black-listed ::1 is never reached";
}

TEST_F(ConnectTest, TemporaryWhiteOfAnHttpsUrlLetsItsHostPass) {
  // No Configure call follows this one, because Configure clears the temporary white hosts that
  // the control request below adds.
  Configure({"", "black.test"});
  // "200 000": the CONNECT is accepted and intercepted, but curl trusts only origin-ca.pem here,
  // so the TLS handshake fails and no HTTP status is seen.
  EXPECT_EQ(Curl(OriginUrl("black.test"), "origin-ca.pem"), "200 000 |")
      << "intercepted, under a CA that curl does not trust here";
  // A plain GET to the control name carries the https URL as its query; its 302 answer is the only
  // part checked, and afterwards the same curl reaches the origin.
  const std::string reply = testing_support::Exchange(
      m_server.m_nPort, "GET http://ombrel-ctl-tmp_white.invalid/?" + OriginUrl("black.test") +
                            " HTTP/1.1\r\nHost: ombrel-ctl-tmp_white.invalid\r\n\r\n");
  EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 302 "), 0) << reply;
  EXPECT_EQ(Curl(OriginUrl("black.test"), "origin-ca.pem"), "200 200 |" + std::string(kOriginBody));
}

TEST_F(ConnectTest, ServerNameOfABlackHostInsideAnAllowedTunnelIsBlocked) {
  // The CONNECT names allowed.test while the ClientHello names black.test, so only the decision on
  // the server name can stop it; the loop runs with interception off and on.
  for (const bool intercept : {false, true}) {
    Configure({"", "black.test", "", intercept});
    const int before = m_origin->Requests();
    // The printf request is sent once the handshake succeeds; 2>/dev/null drops s_client's
    // diagnostics, so out holds only what came back through the tunnel.
    const std::string out = RunCommand(
        "printf 'GET /page HTTP/1.1\\r\\nHost: black.test\\r\\n\\r\\n' | "
        "openssl s_client -quiet -proxy 127.0.0.1:" +
        std::to_string(m_server.m_nPort) + " -connect allowed.test:" +
        std::to_string(m_origin->port()) + " -servername black.test -CAfile " +
        (m_dir / "product-ca.pem").string() + " -verify_return_error 2>/dev/null");
    EXPECT_EQ(out.find(kOriginBody), std::string::npos) << intercept << ": " << out;
    EXPECT_EQ(m_origin->Requests(), before) << "the origin saw no request";
    if (intercept) {
      EXPECT_NE(out.find("Location: " + std::string(kBlockUrl)), std::string::npos)
          << "the block page over TLS, as that name: " << out;
    }
  }
  // The same name in the CONNECT and the hello is decided once, and passes.
  Configure({"", "black.test"});
  EXPECT_EQ(Curl(OriginUrl("allowed.test"), "origin-ca.pem"),
            "200 200 |" + std::string(kOriginBody));
}

// Tunnels whose first bytes are no ClientHello, or one that comes in pieces
// or not at all, against a plain origin that records every byte.
TEST_F(ConnectTest, FirstBytesOfATunnel) {
  Configure({"", "black.test"});
  // ctest sets this variable; the corpus file is parsed first, and only a hello that reads as
  // ECH_PARSED is used, so the cases test the framing and not a broken hello.
  const char* source = std::getenv("OMBREL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run under ctest, which names the source folder";
  std::string hello;
  ASSERT_TRUE(ReadFileToString(
      std::string(source) + "/tls/fuzz_corpus/client_hello_fuzzer/tls13_sni", &hello, "rb"));
  std::string name;
  ASSERT_EQ(tls::ReadClientHello(hello, &name), tls::ECH_PARSED);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string greeting = "220 plain server speaks first\r\n";

  // Each case's origin reads exactly `reaches` bytes before writing "answer", so the reply proves
  // the relay passed those bytes whole and unchanged.
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, a short pause between
    int silenceMs;                    // before the first piece
    bool greets;                      // the origin speaks first
    std::string reaches;              // what the origin must receive
  } cases[] = {
      {"a plain request passes unchanged", {request}, 0, false, request},
      {"a ClientHello cut across many small writes", {}, 0, false, hello},
      {"a client silent past the wait, then a request", {request}, 2500, false, request},
      {"an origin that speaks first", {request}, 0, true, request},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces = c.pieces;
    // An empty piece list means the hello cut into 7-byte writes, each followed by a 2 ms pause.
    if (pieces.empty()) {
      for (size_t at = 0; at < hello.size(); at += 7) pieces.push_back(hello.substr(at, 7));
    }
    // Copies declared before `origin`, so they outlive the handler that captures them by
    // reference.
    const std::string reaches = c.reaches;
    const bool greets = c.greets;
    LocalHttpServer origin([&](LocalConnection& connection) {
      if (greets) connection.Write(greeting);
      std::string got;
      connection.ReadBytes(reaches.size(), &got);
      connection.Write("answer");
    });
    TestClient client;
    ASSERT_TRUE(client.Connect(m_server.m_nPort));
    const std::string target = "allowed.test:" + std::to_string(origin.port());
    ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    if (c.silenceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.silenceMs));
    for (size_t i = 0; i < pieces.size(); ++i) {
      // On a failed send the message adds whatever the proxy sent before it closed.
      ASSERT_TRUE(client.Send(pieces[i]))
          << c.name << " piece " << i << ": " << client.ReadToClose(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Expected: the CONNECT's 200, then the origin's greeting when it speaks first, then "answer".
    const std::string reply = client.ReadToClose(5000);
    EXPECT_EQ(reply, "HTTP/1.1 200 Connection established\r\n\r\n" +
                         (greets ? greeting : std::string()) + "answer")
        << c.name;
    EXPECT_TRUE(origin.WaitForFinished(1, 5000)) << c.name;
    EXPECT_EQ(origin.Received(0), reaches) << c.name;
  }
}

// A tunnel whose first byte starts a TLS handshake passes only once its
// ClientHello is read whole: however the client frames, cuts or delays it,
// a hello that names a black host, or that can't be read, never reaches the
// origin, which would otherwise complete TLS for that name.
TEST_F(ConnectTest, TlsStartsThatCantBeReadAreClosed) {
  // Interception off: a refused server name gets no TLS answer, so each failing case reads nothing
  // at all back.
  Configure({"", "black.test", "", /*intercept=*/false});
  using testing_support::EmptyRecords;
  using testing_support::Frame;
  using testing_support::HandshakeOf;
  using testing_support::PaddedTo;
  using testing_support::RealClientHello;
  using testing_support::Record;
  using testing_support::Reframe;
  // handshake is the black hello's handshake message without record framing; the alert case splits
  // it after 40 bytes and puts an alert record between the two parts.
  const std::string black = RealClientHello("black.test", TLS1_2_VERSION, TLS1_3_VERSION);
  const std::string allowed = RealClientHello("allowed.test", TLS1_2_VERSION, TLS1_3_VERSION);
  const std::string handshake = HandshakeOf(black);
  const struct {
    const char* name;
    std::string bytes;
    int silenceMs;      // before the first byte
    size_t pieceBytes;  // sent in pieces of this size (0: at once)
    int pieceGapMs;     // between pieces
    bool passes;        // the origin receives the bytes
  } cases[] = {
      {"an allowed name in one-byte records", Reframe(allowed, 1), 0, 0, 0, true},
      {"an allowed name cut into small writes", allowed, 0, 7, 2, true},
      {"record version 03 05", Reframe(black, 16384, 0x0305), 0, 0, 0, false},
      {"record version 00 00", Reframe(black, 16384, 0x0000), 0, 0, 0, false},
      {"an empty record first", EmptyRecords(1) + black, 0, 0, 0, false},
      {"more empty records than a reader waits for", EmptyRecords(17) + black, 0, 0, 0, false},
      {"a hello over 16 KiB", Frame(PaddedTo(black, 20000), 16384), 0, 0, 0, false},
      {"an alert record inside the hello",
       Frame(handshake.substr(0, 40), 40) + Record(21, std::string("\x02\x28", 2)) +
           Frame(handshake.substr(40), 16384),
       0, 0, 0, false},
      {"a hello after a silence longer than the wait", black, 2500, 0, 0, false},
      {"a hello in pieces slower than the wait", black, 0, 60, 400, false},
      {"a hello cut short and never finished", black.substr(0, 100), 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    LocalHttpServer origin([](LocalConnection& connection) { connection.ReadToClose(); });
    TestClient client;
    ASSERT_TRUE(client.Connect(m_server.m_nPort));
    const std::string target = "allowed.test:" + std::to_string(origin.port());
    ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    // 39 bytes: "HTTP/1.1" (8), a blank (9), "200" (12), a blank (13), "Connection" (23), a blank
    // (24), "established" (35) and two CRLFs (39).
    EXPECT_EQ(client.ReadExactly(39, 3000), "HTTP/1.1 200 Connection established\r\n\r\n")
        << c.name;
    if (c.silenceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.silenceMs));
    // A piece size of 0 sends all bytes in one write.
    const size_t piece = c.pieceBytes == 0 ? c.bytes.size() : c.pieceBytes;
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      // A failed send means the proxy has closed the tunnel already; the rest is dropped.
      if (!client.Send(c.bytes.substr(at, piece))) break;
      if (c.pieceGapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pieceGapMs));
    }
    if (c.passes) {
      // The origin has all of it once it arrives; then the client leaves.
      for (int i = 0; i < 100 && origin.Received(0).size() < c.bytes.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      client.Close();
      EXPECT_EQ(origin.Received(0), c.bytes) << c.name;
    } else {
      // Every failing case carries the black hello, or a part of it, or a hello that can't be
      // read: nothing comes back and the origin, though connected, receives no byte.
      EXPECT_EQ(client.ReadToClose(5000), "") << c.name << ": the tunnel must close";
      EXPECT_TRUE(origin.WaitForFinished(1, 5000)) << c.name;
      EXPECT_EQ(origin.Received(0), "") << c.name;
    }
  }
}

// What a CONNECT that opens no tunnel gets: the own address and the
// control names are never tunnelled to, a target without a port names no
// server, and an origin that can't be reached is said so.
TEST_F(ConnectTest, RefusedTargets) {
  Configure({});
  const std::string own = std::to_string(m_server.m_nPort);
  const struct {
    std::string target;
    std::string status;
  } cases[] = {
      {"127.0.0.1:" + own, "HTTP/1.1 403 "},
      {"localhost:" + own, "HTTP/1.1 403 "},
      {"ombrel-ctl-quit.invalid:443", "HTTP/1.1 403 "},
      {"OMBREL-CTL-pause.INVALID:80", "HTTP/1.1 403 "},
      {"allowed.test", "HTTP/1.1 403 "},
      {"allowed.test:0", "HTTP/1.1 403 "},
      {"allowed.test:65536", "HTTP/1.1 403 "},
      {"[::1", "HTTP/1.1 403 "},
      {"allowed.test:1", "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    const std::string reply = testing_support::Exchange(
        m_server.m_nPort, "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n");
    // Only the status line's start is compared; the rest of each reply is free.
    EXPECT_EQ(reply.compare(0, c.status.size(), c.status), 0) << c.target << ": " << reply;
  }
}

// The authority-form target, and what DecideConnect makes of it on fixed
// lists: the host-level order, canonical keys, the proxy's own names.
TEST(DecideConnectTest, TargetsAndTheHostLevelOrder) {
  CFilterLists lists;
  lists.m_setWhiteHost = CFilterList({"white.test"});
  lists.m_setBlackHost =
      CFilterList({"black.test", "white.test", "xn--fiq228c.test", "2001:db8::bad"});
  lists.m_setDangerHost = CFilterList({"danger.test", "black.test"});
  lists.m_setBlackUrl = CFilterList({"black"});  // URL lists never apply to a tunnel
  lists.m_setTmpWhiteHost = CFilterList({"tmp.black.test"});
  const struct {
    std::string target;
    bool paused;
    EConnectOutcome outcome;
    std::string host;  // as split, without brackets
    uint16_t port;
  } cases[] = {
      {"ok.test:443", false, ECO_TUNNEL, "ok.test", 443},
      {"ok-black.test:443", false, ECO_TUNNEL, "ok-black.test", 443},
      {"BLACK.test:443", false, ECO_BLACK, "BLACK.test", 443},
      {"www.black.test.:8443", false, ECO_BLACK, "www.black.test.", 8443},
      {"\xE4\xB8\xAD\xE6\x96\x87.test:443", false, ECO_BLACK, "\xE4\xB8\xAD\xE6\x96\x87.test", 443},
      {"danger.test:443", false, ECO_DANGER, "danger.test", 443},
      {"white.test:443", false, ECO_TUNNEL, "white.test", 443},
      {"tmp.black.test:443", false, ECO_TUNNEL, "tmp.black.test", 443},
      {"black.test:443", true, ECO_TUNNEL, "black.test", 443},
      {"[::1]:443", false, ECO_TUNNEL, "::1", 443},
      {"[2001:DB8::BAD]:443", false, ECO_BLACK, "2001:DB8::BAD", 443},
      {"[::ffff:192.0.2.1]:443", false, ECO_TUNNEL, "::ffff:192.0.2.1", 443},
      {"[::1]:3128", false, ECO_REFUSE, "::1", 3128},
      {"127.0.0.1:3128", false, ECO_REFUSE, "127.0.0.1", 3128},
      {"ombrel-ctl-ping.invalid:80", true, ECO_REFUSE, "ombrel-ctl-ping.invalid", 80},
      {"ok.test", false, ECO_REFUSE, "", 0},
      {"ok.test:", false, ECO_REFUSE, "", 0},
      {"ok.test:+443", false, ECO_REFUSE, "", 0},
      {"ok.test:443:1", false, ECO_REFUSE, "", 0},
      {":443", false, ECO_REFUSE, "", 0},
      {"a/b:443", false, ECO_REFUSE, "", 0},
      {"user@ok.test:443", false, ECO_REFUSE, "", 0},
      {"[ok.test]:443", false, ECO_REFUSE, "", 0},
      {"[::1]443", false, ECO_REFUSE, "", 0},
      {"[::1]", false, ECO_REFUSE, "", 0},
      {"::1:443", false, ECO_REFUSE, "", 0},
      {"[zz]:443", false, ECO_REFUSE, "", 0},
      {"[127.0.0.1]:443", false, ECO_REFUSE, "", 0},
      {"[fe80::1%eth0]:443", false, ECO_REFUSE, "", 0},
      {std::string("ok\0.test:443", 11), false, ECO_REFUSE, "", 0},
  };
  for (const auto& c : cases) {
    const CConnectDecision decision = DecideConnect(c.target, 3128, &lists, c.paused);
    EXPECT_EQ(decision.m_eOutcome, c.outcome) << c.target;
    EXPECT_EQ(decision.m_strHost, c.host) << c.target;
    EXPECT_EQ(decision.m_nPort, c.port) << c.target;
  }
  // Null lists give ECO_NO_ANSWER even for a target that tunnels when lists are given.
  EXPECT_EQ(DecideConnect("ok.test:443", 3128, nullptr, false).m_eOutcome, ECO_NO_ANSWER);
}

}  // namespace
