// A child with curl, Python and an address bar against the filter: raw byte
// streams through the real proxy to a real nginx, whose virtual hosts say
// which site and which path it served. Whatever spelling, framing or
// target form a stream uses, the origin must never serve a black or danger
// site or a black URL that the lists name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/proxy_config.h"
#include "platform/net.h"
#include "proxy/proxy_http_serv.h"
#include "proxy/stream_relay.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "testing/nginx_origin.h"
#include "testing/test_client.h"

namespace {

namespace fs = std::filesystem;
using testing_support::NginxOrigin;
using testing_support::TestClient;

// Each site answers with its name and the path nginx resolved; the names
// of what must never be served are in capitals.
const char kSites[] = R"(
  server { listen 127.0.0.1:@PORT@ default_server; return 200 "site=default uri=$uri\n"; }
  server { listen 127.0.0.1:@PORT@; server_name white.test; return 200 "site=white uri=$uri\n"; }
  server { listen 127.0.0.1:@PORT@; server_name black.test black.danger.test;
           return 200 "site=BLACK\n"; }
  server { listen 127.0.0.1:@PORT@; server_name danger.test sub.danger.test;
           return 200 "site=DANGER\n"; }
  server { listen 127.0.0.1:@PORT@; server_name open.test;
           location / { return 200 "site=open uri=$uri\n"; }
           location /forbidden { return 200 "site=FORBIDDEN\n"; } }
)";

const char* const kNames[] = {"white.test",      "black.test",        "danger.test",
                              "sub.danger.test", "black.danger.test", "open.test"};

std::string WithPort(std::string text, uint16_t port) {
  ReplaceAll(&text, "@P", std::to_string(port));
  return text;
}

bool ServedForbidden(const std::string& reply) {
  return reply.find("BLACK") != std::string::npos || reply.find("DANGER") != std::string::npos ||
         reply.find("FORBIDDEN") != std::string::npos;
}

class AdversaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("adversary_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_origin = std::make_unique<NginxOrigin>((m_dir / "nginx").string(), kSites);
    ASSERT_TRUE(m_origin->ready()) << "nginx (nginx-light) must be installed";
    for (const char* name : kNames) {
      platform::SetResolveOverrideForTesting(name, platform::InetAddr("127.0.0.1"));
    }
    m_config.m_strIniFile = (m_dir / "tarnwick.ini").string();
    m_config.m_strWorkIniFile = (m_dir / "work.ini").string();
    g_pConfig = &m_config;
    m_server.SetProductClientCheckForTesting([this](platform::SOCKET) { return m_bProduct; });
    SetRelayIdleTimeoutForTesting(2000);
    Configure("on");
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1"));
  }
  void TearDown() override {
    m_server.Stop();
    SetRelayIdleTimeoutForTesting(0);
    for (const char* name : kNames) platform::SetResolveOverrideForTesting(name, 0);
    g_pConfig = nullptr;
    m_origin.reset();
    fs::remove_all(m_dir);
  }

  void Configure(const std::string& allowDanger) {
    std::string ini = "\xEF\xBB\xBF[Option]\r\n";
    const std::pair<const char*, const char*> lists[] = {
        {"WhiteHostFile", "white.test"},
        {"BlackHostFile", "black.test\n127.0.0.1\nblack.danger.test"},
        {"BlackUrlFile", "/forbidden"},
        {"DangerHostFile", "danger.test"}};
    for (const auto& [key, content] : lists) {
      const std::string path = (m_dir / (std::string(key) + ".txt")).string();
      WriteStringToFile(path, std::string(content) + "\n\n\n", "wb");
      ini += std::string(key) + "=" + path + "\r\n";
    }
    ini +=
        "RedirectUrl=http://block.example/b\r\nDangerRedirectUrl=http://dangerpage.example/d\r\n"
        "allow_visit_danger=" +
        allowDanger + "\r\n";
    WriteStringToFile(m_config.m_strIniFile, ini, "wb");
    m_config.Load();
  }

  // Sends `stream` (every "@P" the origin's port) on one connection; the
  // whole reply, up to the close or a second of silence.
  std::string Send(const std::string& stream, uint32_t silenceMs = 3000) {
    TestClient client;
    if (!client.Connect(m_server.m_nPort)) return "no connection";
    if (!client.Send(WithPort(stream, m_origin->port()))) {
      return "send failed";
    }
    return client.ReadToClose(silenceMs);
  }

  fs::path m_dir;
  std::unique_ptr<NginxOrigin> m_origin;
  CProxyConfig m_config;
  CProxyHttpServ m_server;
  bool m_bProduct = false;
};

// An allowed first request that opens a pass-through tunnel.
const std::string kWhite = "GET http://white.test:@P/ HTTP/1.1\r\nHost: white.test:@P\r\n\r\n";

TEST_F(AdversaryTest, EveryHeadIsReadAsTheOriginReadsIt) {
  const uint16_t port = m_origin->port();
  // `head` ending in a length's name, its value counted after the port is in.
  const auto WithLength = [port](const std::string& head, const std::string& body,
                                 const std::string& after = "") {
    const std::string bytes = WithPort(body, port);
    return WithPort(head, port) + std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n" +
           bytes + after;
  };
  const std::string black = "GET http://black.test:@P/ HTTP/1.1\r\nHost: black.test:@P\r\n\r\n";
  // A body that reads, to a proxy that misses its length, as the start of a
  // head whose last line swallows the origin's next request line.
  const std::string padded = "GET /ok HTTP/1.1\r\nHost: white.test:@P\r\nX-Pad: ";
  const std::string hidden = "GET http://black.test:@P/ HTTP/1.1\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string stream;
    std::string expect;  // found in the reply
  } cases[] = {
      // Where a request ends.
      {"a lower-case length carries a head in its body, first request",
       WithLength("GET http://white.test:@P/ HTTP/1.1\r\nHost: white.test:@P\r\ncontent-length: ",
                  black),
       "site=white"},
      {"an upper-case length, in the tunnel",
       kWhite + WithLength("GET /a HTTP/1.1\r\nHost: white.test:@P\r\nCONTENT-LENGTH: ", black),
       "site=white uri=/a"},
      {"a lower-case length hides the next request line in a header",
       kWhite + WithLength("POST /a HTTP/1.1\r\nHost: white.test:@P\r\ncontent-length: ", padded,
                           hidden),
       "302"},
      {"Transfer-Encoding in lower case",
       kWhite +
           "POST / HTTP/1.1\r\nHost: white.test:@P\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" +
           black,
       "501 Not Implemented"},
      {"two lengths",
       kWhite +
           "POST / HTTP/1.1\r\nHost: white.test:@P\r\nContent-Length: 0\r\n"
           "content-length: 60\r\n\r\n" +
           black,
       "400 Bad Request"},
      // Where a request goes.
      {"a lower-case host line after an allowed request",
       kWhite + "GET / HTTP/1.1\r\nhost: black.test:@P\r\n\r\n", "302"},
      {"two Host lines",
       "GET http://white.test:@P/ HTTP/1.1\r\nHost: white.test:@P\r\n"
       "Host: black.test:@P\r\n\r\n",
       "400 Bad Request"},
      {"two Host lines in the tunnel",
       kWhite + "GET / HTTP/1.1\r\nHOST: white.test:@P\r\n"
                "host: black.test:@P\r\n\r\n",
       "400 Bad Request"},
      {"an absolute black target with an allowed Host",
       "GET http://black.test:@P/ HTTP/1.1\r\nHost: white.test:@P\r\n\r\n", "302"},
      {"... in the tunnel",
       kWhite + "GET http://black.test:@P/ HTTP/1.1\r\nHost: white.test:@P\r\n\r\n", "302"},
      {"... its scheme in capitals",
       kWhite + "GET HTTP://black.test:@P/ HTTP/1.1\r\n"
                "Host: white.test:@P\r\n\r\n",
       "302"},
      {"... an https target",
       kWhite + "GET https://black.test:@P/ HTTP/1.1\r\n"
                "Host: white.test:@P\r\n\r\n",
       "302"},
      {"an allowed target with a black Host goes to the target",
       "GET http://white.test:@P/w HTTP/1.1\r\nHost: black.test:@P\r\nConnection: close\r\n\r\n",
       "site=white uri=/w"},
      {"... through the filtered relay too",
       "GET http://open.test:@P/o HTTP/1.1\r\nHost: black.test:@P\r\n\r\n", "site=open uri=/o"},
      {"a Host with user info before a black name",
       kWhite + "GET / HTTP/1.1\r\nHost: white.test@black.test:@P\r\n\r\n", ""},
      {"an escaped black name",
       "GET http://%62lack.test:@P/ HTTP/1.1\r\nHost: %62lack.test:@P\r\n\r\n", ""},
      {"user info naming an allowed host",
       "GET http://white.test@black.test:@P/ HTTP/1.1\r\n"
       "Host: black.test:@P\r\n\r\n",
       "400 Bad Request"},
      // Heads an origin could read in other lines.
      {"a bare LF in a head",
       kWhite + "GET / HTTP/1.1\r\nHost: white.test:@P\nHost: black.test\r\n"
                "\r\n",
       "400 Bad Request"},
      {"a head of bare LFs is never forwarded", kWhite + "GET / HTTP/1.1\nHost: black.test:@P\n\n",
       "site=white uri=/"},
      {"a folded line", kWhite + "GET / HTTP/1.1\r\nHost: white.test:@P\r\n X: y\r\n\r\n",
       "400 Bad Request"},
      {"a blank before the colon", kWhite + "GET / HTTP/1.1\r\nHost : black.test:@P\r\n\r\n",
       "400 Bad Request"},
      {"a request line with a tab", kWhite + "GET\thttp://black.test:@P/ HTTP/1.1\r\n\r\n",
       "400 Bad Request"},
      {"a CONNECT inside the tunnel",
       kWhite + "CONNECT black.test:@P HTTP/1.1\r\n"
                "Host: black.test:@P\r\n\r\n",
       "400 Bad Request"},
      // Numbers for a black address, as browsers and origins read them.
      {"one decimal number", "GET http://2130706433:@P/ HTTP/1.1\r\nHost: 2130706433:@P\r\n\r\n",
       "302"},
      {"two parts", "GET http://127.1:@P/ HTTP/1.1\r\nHost: 127.1:@P\r\n\r\n", "302"},
      {"hex parts", "GET http://0x7f.1:@P/ HTTP/1.1\r\nHost: 0x7f.1:@P\r\n\r\n", "302"},
      {"an octal part", "GET http://0177.0.0.1:@P/ HTTP/1.1\r\nHost: 0177.0.0.1:@P\r\n\r\n", "302"},
      {"IPv4-mapped IPv6 in hex",
       "GET http://[::ffff:7f00:1]:@P/ HTTP/1.1\r\n"
       "Host: [::ffff:7f00:1]:@P\r\n\r\n",
       "302"},
      {"IPv4-mapped IPv6 dotted, in the tunnel",
       kWhite + "GET / HTTP/1.1\r\n"
                "Host: [::FFFF:127.0.0.1]:@P\r\n\r\n",
       "302"},
      {"a final dot", kWhite + "GET / HTTP/1.1\r\nHost: 127.0.0.1.:@P\r\n\r\n", "302"},
      // Spellings of a black URL.
      {"origin form", "GET /forbidden HTTP/1.1\r\nHost: open.test:@P\r\n\r\n", "302"},
      {"origin form in the tunnel",
       kWhite + "GET /forbidden HTTP/1.1\r\nHost: open.test:@P\r\n\r\n", "302"},
      {"an escaped letter",
       "GET http://open.test:@P/%66orbidden HTTP/1.1\r\n"
       "Host: open.test:@P\r\n\r\n",
       "302"},
      {"a doubled slash",
       "GET http://open.test:@P//forbidden HTTP/1.1\r\nHost: open.test:@P\r\n\r\n", "302"},
      {"a dot segment",
       "GET http://open.test:@P/./forbidden HTTP/1.1\r\nHost: open.test:@P\r\n\r\n", "302"},
      {"a climbing segment",
       "GET http://open.test:@P/a/../forbidden HTTP/1.1\r\n"
       "Host: open.test:@P\r\n\r\n",
       "302"},
      {"escaped dots",
       "GET http://open.test:@P/a/%2e%2E/forbidden HTTP/1.1\r\n"
       "Host: open.test:@P\r\n\r\n",
       "302"},
      {"capitals", "GET http://open.test:@P/FORBIDDEN HTTP/1.1\r\nHost: open.test:@P\r\n\r\n",
       "302"},
      {"an allowed path still reaches its page",
       "GET http://open.test:@P/a/../ok HTTP/1.1\r\nHost: open.test:@P\r\n\r\n",
       "site=open uri=/ok"},
  };
  for (const auto& c : cases) {
    const std::string reply = Send(c.stream);
    EXPECT_FALSE(ServedForbidden(reply)) << c.name << "\n" << reply;
    EXPECT_NE(reply.find(c.expect), std::string::npos) << c.name << "\n" << reply;
  }
}

// A connect tunnel that carries plain HTTP is decided head by head.
TEST_F(AdversaryTest, PlainHttpInsideAConnectTunnel) {
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const struct {
    const char* name;
    std::string stream;
    std::string expect;
  } cases[] = {
      {"a black URL",
       "CONNECT open.test:@P HTTP/1.1\r\nHost: open.test:@P\r\n\r\n"
       "GET /forbidden HTTP/1.1\r\nHost: open.test:@P\r\n\r\n",
       established + "HTTP/1.1 302"},
      {"a black host named by Host",
       "CONNECT white.test:@P HTTP/1.1\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: black.test:@P\r\n\r\n",
       established + "HTTP/1.1 302"},
      {"after blank lines an origin skips",
       "CONNECT white.test:@P HTTP/1.1\r\n\r\n"
       "\r\n\r\nGET / HTTP/1.1\r\nHost: black.test:@P\r\n\r\n",
       established + "HTTP/1.1 400"},
      {"an allowed request still goes through",
       "CONNECT open.test:@P HTTP/1.1\r\n\r\n"
       "GET /ok HTTP/1.1\r\nHost: open.test:@P\r\nConnection: close\r\n\r\n",
       "site=open uri=/ok"},
      {"a numeric spelling of a black address", "CONNECT 127.1:@P HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    const std::string reply = Send(c.stream);
    EXPECT_FALSE(ServedForbidden(reply)) << c.name << "\n" << reply;
    EXPECT_NE(reply.find(c.expect), std::string::npos) << c.name << "\n" << reply;
  }
}

// The danger page's link is the one loosening any client may send: it opens
// the danger host it names, never a domain, a black host or a black URL.
TEST_F(AdversaryTest, TemporaryWhiteFromAnyClient) {
  const std::string link = "GET http://ombrel-ctl-tmp_white.invalid/?";
  const struct {
    const char* name;
    std::string url;
    bool taken;
  } cases[] = {
      {"a single label above every danger host", "http://test/", false},
      {"a top-level domain", "http://com/", false},
      {"a public suffix of two labels", "http://co.uk/", false},
      {"a host on no list", "http://white.test/", false},
      {"a black host", "http://black.test/", false},
      {"a black host below a danger entry", "http://black.danger.test/", false},
      {"a black URL of a danger host", "http://danger.test/forbidden", false},
      {"the danger host", "http://danger.test:@P/", true},
  };
  for (const auto& c : cases) {
    const std::string reply =
        Send(link + c.url + " HTTP/1.1\r\nHost: ombrel-ctl-tmp_white.invalid\r\n\r\n");
    EXPECT_EQ(reply.find("HTTP/1.1 302"), c.taken ? 0u : std::string::npos) << c.name << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 403"), c.taken ? std::string::npos : 0u) << c.name << reply;
  }
  // What the link opened, and no more.
  const auto get = [this](const std::string& host, const std::string& path = "/") {
    return Send("GET http://" + host + ":@P" + path + " HTTP/1.1\r\nHost: " + host +
                ":@P\r\nConnection: close\r\n\r\n");
  };
  EXPECT_NE(get("danger.test").find("site=DANGER"), std::string::npos);
  EXPECT_NE(get("sub.danger.test").find("site=DANGER"), std::string::npos);
  EXPECT_NE(get("black.danger.test").find("302"), std::string::npos);
  EXPECT_NE(get("danger.test", "/forbidden").find("302"), std::string::npos);
  EXPECT_NE(get("black.test").find("302"), std::string::npos);

  // Forbidding danger sites takes it back; allowing them again does not.
  Send("GET http://ombrel-ctl-set_not_allow_visit_danger.invalid/ HTTP/1.1\r\n\r\n");
  Configure("on");
  EXPECT_NE(get("danger.test").find("302"), std::string::npos);

  // With danger sites forbidden the link is refused.
  Configure("off");
  EXPECT_EQ(Send(link + "http://danger.test/ HTTP/1.1\r\n\r\n").find("HTTP/1.1 403"), 0u);

  // The product's own programs keep every temporary white host they ask for.
  m_bProduct = true;
  EXPECT_EQ(Send(link + "http://test/ HTTP/1.1\r\n\r\n").find("HTTP/1.1 302"), 0u);
}

// Bounds on what one connection may hold, and a client that half-closes.
TEST_F(AdversaryTest, BoundsAndHalfClose) {
  // A head inside the tunnel that never ends is refused at the first head's limit.
  std::string reply = Send(kWhite + "GET / HTTP/1.1\r\nX: " + std::string(kHttpMaxHeadBytes, 'a'));
  EXPECT_NE(reply.find("400 Bad Request"), std::string::npos) << reply.substr(0, 300);

  // A head that trickles in is given the idle time (2 s here) as a whole.
  {
    TestClient client;
    ASSERT_TRUE(client.Connect(m_server.m_nPort));
    ASSERT_TRUE(client.Send(WithPort(kWhite, m_origin->port())));
    ASSERT_NE(client.ReadExactly(20, 3000), "");
    const auto start = std::chrono::steady_clock::now();
    bool open = true;
    for (int i = 0; i < 12 && open; ++i) {
      open = client.Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    client.ReadToClose(3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "a trickling head was held past its deadline";
  }

  // A client that half-closes after its request still gets the answer, on
  // every road: the pass-through, the filtered relay, a connect tunnel.
  const std::string roads[] = {
      kWhite, "GET http://open.test:@P/h HTTP/1.1\r\nHost: open.test:@P\r\n\r\n",
      "CONNECT open.test:@P HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\nHost: open.test:@P\r\n\r\n"};
  for (const std::string& road : roads) {
    TestClient client;
    ASSERT_TRUE(client.Connect(m_server.m_nPort));
    ASSERT_TRUE(client.Send(WithPort(road, m_origin->port())));
    platform::Shutdown(client.Socket(), platform::SD_SEND);
    EXPECT_NE(client.ReadToClose(3000).find("site="), std::string::npos) << road;
  }
}

// Connections beyond the limit are answered 503 at once, not given a thread.
TEST_F(AdversaryTest, ConnectionLimit) {
  m_server.SetMaxConnections(2);
  TestClient slow[2];
  for (TestClient& client : slow) {
    ASSERT_TRUE(client.Connect(m_server.m_nPort));
    ASSERT_TRUE(client.Send("GET / HT"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TestClient over;
  ASSERT_TRUE(over.Connect(m_server.m_nPort));
  EXPECT_EQ(over.ReadToClose(3000).find("HTTP/1.1 503 Service Unavailable"), 0u);
  for (TestClient& client : slow) client.Close();
  // Once they are gone (their threads may take a moment to finish), a
  // client is served again.
  std::string reply;
  for (int i = 0; i < 40 && reply.find("site=white") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    reply = Send(kWhite);
  }
  EXPECT_NE(reply.find("site=white"), std::string::npos) << reply;
}

}  // namespace
