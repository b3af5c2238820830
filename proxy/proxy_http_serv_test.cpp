// The pipeline end to end: the real server on 127.0.0.1, a real origin, real
// list files loaded through the configuration.
#include "proxy/proxy_http_serv.h"
#include "proxy/stream_relay.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/proxy_config.h"
#include "platform/ini.h"
#include "support/file_util.h"
#include "support/socket_util.h"
#include "support/text_convert.h"
#include "testing/decision_log_lines.h"
#include "testing/local_http_server.h"
#include "testing/test_client.h"
#include "testing/tls_hello.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Addresses;
using testing_support::Exchange;
using testing_support::LocalHttpServer;

// The fixed reply of m_origin. A passed-through request gets these bytes unchanged, while a
// relayed one comes back with "Connection: Close" added (see kRelayed in DecisionOrder), so the
// tests can tell the two paths apart by the reply alone.
const std::string kOriginAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin";
// Built with an explicit length because the literal holds a NUL byte, where the const char*
// constructor would stop. Its 8 bytes are the Content-Length the GIF reply must carry.
const std::string kGif = std::string("GIF89a\0\x01", 8);

// One configuration case. Aggregate initialisation fills the fields in declaration order, so in
// the tables {{...}, "r", "d", "on", true} means redirect "r", danger page "d", danger allowed and
// paused.
struct Settings {
  // A list key absent from the map still gets a file, one holding only empty lines (see
  // Configure), so every list exists but is empty.
  std::map<std::string, std::string> lists;  // ini key of section Option -> file content
  std::string redirect = "http://block.example/b";
  std::string dangerRedirect = "http://danger.example/d";
  std::string allow = "on";
  bool paused = false;
  std::string tmpWhite;
  std::string decisions;  // [Log] Decisions; empty: no [Log] section
};

class ProxyPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test so two tests never share files; remove_all then clears
    // whatever an earlier run of the same test left behind.
    m_dir = fs::temp_directory_path() /
            ("pipeline_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_config.m_strIniFile = (m_dir / "tarnwick.ini").string();
    m_config.m_strWorkIniFile = (m_dir / "work.ini").string();
    // Set before Start so that every connection thread reads this configuration; it is cleared in
    // TearDown only after Stop.
    g_pConfig = &m_config;
    // The clients here are this process, which is also the proxy: whether
    // they count as the product's programs is the test's choice.
    m_server.SetProductClientCheckForTesting(
        [this](platform::SOCKET) { return m_bProductClient.load(); });
    // The log folder must end in "/" and must be set before Start, as the header asks.
    m_server.SetDecisionLogDir((m_dir / "log").string() + "/");
    // Port 0 lets the system pick a free port; the tests read it back from m_nPort.
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1"));
    // A port of 0 here would mean the origin failed to listen.
    ASSERT_NE(m_origin.port(), 0);
    // The exempt host's name leads to the local origin, without a name server.
    platform::SetResolveOverrideForTesting("www.ombrel.example", platform::InetAddr("127.0.0.1"));
  }
  void TearDown() override {
    // A resolve override set to 0 removes it, so the next test does not inherit the name.
    platform::SetResolveOverrideForTesting("www.ombrel.example", 0);
    // Every connection's thread is done with the configuration before it
    // goes: a client that saw its answer says nothing of the server's thread.
    m_server.Stop();
    // Cleared only after Stop, when no connection thread can still read it.
    g_pConfig = nullptr;
    fs::remove_all(m_dir);
  }

  // Writes the ini file and the list files and loads them; the same
  // configuration object serves every case.
  void Configure(const Settings& settings) {
    // The ini starts with three bytes ahead of "[Option]" and uses CRLF line ends.
    // ControlCommands' iniValue skips exactly those three bytes before reading the file back.
    std::string ini = "\xEF\xBB\xBF[Option]\r\n";
    // Rewritten for every case; DangerShowGifFile points at it, and its bytes are the body the
    // kGifReply case expects.
    WriteStringToFile((m_dir / "show.gif").string(), kGif, "wb");
    ini += "DangerShowGifFile=" + (m_dir / "show.gif").string() + "\r\n";
    // Each of the six list keys gets a file named after it. Given content gains a final newline,
    // and a missing key gets "\n\n\n", which leaves that list empty.
    for (const char* key : {"WhiteHostFile", "BlackHostFile", "BlackUrlFile", "DangerHostFile",
                            "DangerUrlFile", "DangerImgUrlFile"}) {
      const auto it = settings.lists.find(key);
      const std::string path = (m_dir / (std::string(key) + ".txt")).string();
      WriteStringToFile(path, it == settings.lists.end() ? "\n\n\n" : it->second + "\n", "wb");
      ini += std::string(key) + "=" + path + "\r\n";
    }
    // The redirect values go in as given, even when empty: the "empty block target" case expects
    // "Location: " followed by nothing.
    ini += "RedirectUrl=" + settings.redirect + "\r\nDangerRedirectUrl=" + settings.dangerRedirect +
           "\r\nallow_visit_danger=" + settings.allow + "\r\n";
    // Without a value there is no [Log] section at all, so the log keeps its default.
    if (!settings.decisions.empty()) ini += "[Log]\r\nDecisions=" + settings.decisions + "\r\n";
    WriteStringToFile(m_config.m_strIniFile, ini, "wb");
    // Load comes first so that ApplyLimits passes the freshly read [Log] mode to the decision log;
    // a mode change between cases takes effect only through this order.
    m_config.Load();
    m_server.ApplyLimits();
    CLockRerav guard(m_config.m_lock);
    m_config.m_bPaused = settings.paused ? 1 : 0;
    m_config.m_lists.m_setTmpWhiteHost.Clear();
    if (!settings.tmpWhite.empty()) m_config.m_lists.m_setTmpWhiteHost.Insert(settings.tmpWhite);
  }

  // Authorities written the way a browser would write them: the origin's, and the proxy's own.
  std::string Origin() const { return "127.0.0.1:" + std::to_string(m_origin.port()); }
  std::string Own() const { return "127.0.0.1:" + std::to_string(m_server.m_nPort); }

  fs::path m_dir;
  // Atomic because the check lambda reads it on the server's connection threads while the test
  // thread changes it.
  std::atomic<bool> m_bProductClient{true};
  CProxyConfig m_config;
  CProxyHttpServ m_server;
  LocalHttpServer m_origin{LocalHttpServer::FixedResponse(kOriginAnswer)};
};

// The exact bytes of every redirect the proxy answers itself, always with "Connection: close". An
// empty location gives "Location: \r\n".
std::string RedirectTo(const std::string& location) {
  return "HTTP/1.1 302 Moved Temporarily\r\nLocation: " + location +
         "\r\nConnection: close\r\n\r\n";
}

TEST_F(ProxyPipelineTest, DecisionOrder) {
  // What the browser gets, and how the origin was asked (if at all).
  enum Outcome { kRelayed, kPassedThrough, kRedirect, kGifReply, kNothing, kLocal404 };
  const std::string origin = Origin();
  // The listed danger image URL; the GIF cases request exactly this target.
  const std::string img = "http://" + origin + "/img/a.gif";
  // The cases share one configuration object; each is reconfigured from scratch in the loop below.
  const struct {
    const char* name;
    Settings settings;
    std::string host;
    std::string target;  // empty: "http://" + host + "/page"
    std::string extraHeaders;
    Outcome outcome;
    std::string location;
  } cases[] = {
      {"own address with port, even when black",
       {{{"BlackHostFile", "127.0.0.1"}}},
       Own(),
       "/missing",
       "",
       kLocal404,
       ""},
      {"localhost with the port",
       {},
       "localhost:" + std::to_string(m_server.m_nPort),
       "/missing",
       "",
       kLocal404,
       ""},
      {"own address without port is a host",
       {{{"BlackHostFile", "127.0.0.1"}}},
       "127.0.0.1",
       "",
       "",
       kRedirect,
       "http://block.example/b"},
      {"allowed page is relayed", {}, origin, "", "", kRelayed, ""},
      {"paused passes a black host",
       {{{"BlackHostFile", "127.0.0.1"}}, "r", "d", "on", true},
       origin,
       "",
       "",
       kPassedThrough,
       ""},
      {"white beats black",
       {{{"WhiteHostFile", "127.0.0.1"}, {"BlackHostFile", "127.0.0.1"}}},
       origin,
       "",
       "",
       kPassedThrough,
       ""},
      {"temporary white beats black",
       {{{"BlackHostFile", "127.0.0.1"}}, "r", "d", "on", false, "127.0.0.1"},
       origin,
       "",
       "",
       kPassedThrough,
       ""},
      {"exempt host is never blocked",
       {{{"BlackHostFile", "www.ombrel.example"}}},
       "www.ombrel.example:" + std::to_string(m_origin.port()),
       "",
       "",
       kPassedThrough,
       ""},
      {"danger image gets the GIF, also when black",
       {{{"DangerImgUrlFile", img}, {"BlackHostFile", "127.0.0.1"}}},
       origin,
       img,
       "",
       kGifReply,
       ""},
      {"white Referer host skips the GIF, black still runs",
       {{{"DangerImgUrlFile", img}, {"WhiteHostFile", origin}, {"BlackHostFile", "127.0.0.1"}}},
       origin,
       img,
       "Referer: http://" + origin + "/from\r\n",
       kRedirect,
       "http://block.example/b"},
      {"black by host",
       {{{"BlackHostFile", "127.0.0.1"}}},
       origin,
       "",
       "",
       kRedirect,
       "http://block.example/b"},
      {"black by URL fragment in the query",
       {{{"BlackUrlFile", "/ads/"}}},
       origin,
       "http://" + origin + "/x?u=/ADS/1",
       "",
       kRedirect,
       "http://block.example/b"},
      {"black beats danger",
       {{{"BlackHostFile", "127.0.0.1"}, {"DangerHostFile", "127.0.0.1"}}},
       origin,
       "",
       "",
       kRedirect,
       "http://block.example/b"},
      {"danger page gets the encoded target",
       {{{"DangerHostFile", "a.b"}}, "r", "http://d.e/p", "off"},
       "a.b",
       "http://a.b/c?x=1",
       "",
       kRedirect,
       "http://d.e/p?allow_visit_danger=off&http%3A%2F%2Fa%2Eb%2Fc%3Fx%3D1"},
      {"danger without a page answers nothing",
       {{{"DangerUrlFile", "casino"}}, "r", ""},
       origin,
       "http://" + origin + "/casino",
       "",
       kNothing,
       ""},
      {"empty block target", {{{"BlackHostFile", "127.0.0.1"}}, ""}, origin, "", "", kRedirect, ""},
      {"media extension passes through",
       {},
       origin,
       "http://" + origin + "/x/y.JPG",
       "",
       kPassedThrough,
       ""},
      {"near-media extension is relayed",
       {},
       origin,
       "http://" + origin + "/x/y.jpgz",
       "",
       kRelayed,
       ""},
      {"a query does not make media",
       {},
       origin,
       "http://" + origin + "/x?y.jpg",
       "",
       kRelayed,
       ""},
      {"host only containing the control prefix is filtered",
       {{{"BlackHostFile", "xombrel-ctl-nothing.invalid"}}},
       "xombrel-ctl-nothing.invalid",
       "",
       "",
       kRedirect,
       "http://block.example/b"},
  };
  // The cases run in sequence on one server. Any state a case leaves behind other than the list
  // files, the paused flag and the temporary white hosts would leak into later cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings);
    const std::string target = c.target.empty() ? "http://" + c.host + "/page" : c.target;
    // The change in the origin's connection count shows whether this case asked the origin at all.
    const int before = m_origin.ConnectionCount();
    const std::string reply =
        Exchange(m_server.m_nPort, "GET " + target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                                       c.extraHeaders + "\r\n");
    // Waits up to 5 s for every connection counted so far to finish, so Received(before) holds the
    // whole request. A case that never asked the origin returns at once.
    m_origin.WaitForFinished(m_origin.ConnectionCount(), 5000);
    const bool askedOrigin = m_origin.ConnectionCount() > before;
    const std::string asked = askedOrigin ? m_origin.Received(before) : "";
    switch (c.outcome) {
      case kRelayed:
        // The relay asks the origin in HTTP/1.0 and adds "Connection: Close" to the reply.
        // Pass-through keeps HTTP/1.1 and returns the origin's bytes untouched.
        EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: Close\r\n\r\norigin");
        EXPECT_NE(asked.find(" HTTP/1.0\r\n"), std::string::npos) << asked;
        break;
      case kPassedThrough:
        EXPECT_EQ(reply, kOriginAnswer);
        EXPECT_NE(asked.find(" HTTP/1.1\r\n"), std::string::npos) << asked;
        break;
      case kRedirect:
        // Every answer the proxy gives itself must leave the origin unasked.
        EXPECT_EQ(reply, RedirectTo(c.location));
        EXPECT_FALSE(askedOrigin);
        break;
      case kGifReply:
        EXPECT_EQ(reply,
                  "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: image/gif\r\n"
                  "Connection: close\r\n\r\n" +
                      kGif);
        EXPECT_FALSE(askedOrigin);
        break;
      case kNothing:
        EXPECT_EQ(reply, "");
        EXPECT_FALSE(askedOrigin);
        break;
      case kLocal404:
        // rfind(x, 0) == 0 checks that the reply begins with x; the rest of the 404 page is only
        // searched for the path.
        EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("The requested URL /missing was not found"), std::string::npos);
        EXPECT_FALSE(askedOrigin);
        break;
    }
  }
}

// The default target is origin-form "/", so the Host header alone names where the request goes.
std::string Ask(uint16_t port, const std::string& host, const std::string& target = "/") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

// What the decision log keeps of each kind of request: "refused" what the
// filter answered itself, "all" also what it let through, "off" nothing,
// not even a folder. The per-user proxy names no account ("-").
TEST_F(ProxyPipelineTest, DecisionLogKeepsWhatItsModeAsksFor) {
  const std::string origin = Origin();
  const std::string img = "http://" + origin + "/img/a.gif";
  const std::string exempt = "www.ombrel.example:" + std::to_string(m_origin.port());
  // A CONNECT to the allowed origin; the ClientHello cases send a hello right after it on the same
  // connection.
  const std::string connect = "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
  using testing_support::RealClientHello;
  // Each case lists the log lines its request should produce in any mode. An empty list means the
  // request is never logged, not even under "all".
  const struct {
    const char* name;
    // Sent in these pieces, a pause between two; then the answer is read.
    std::vector<std::string> pieces;
    // Without their times; "refused" keeps those whose verdict is not
    // "allowed".
    std::vector<std::string> lines;
  } cases[] = {
      {"black host",
       {"GET http://black.example/x HTTP/1.1\r\nHost: black.example\r\n\r\n"},
       {"-\tblack\thost\tblack.example\thttp://black.example/x"}},
      {"black host in capitals with a final dot: its key, and the URL as asked",
       {"GET http://BLACK.Example./x HTTP/1.1\r\nHost: BLACK.Example.\r\n\r\n"},
       {"-\tblack\thost\tblack.example\thttp://BLACK.Example./x"}},
      {"black URL, origin form",
       {"GET /secret/a HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
       {"-\tblack\turl\t127.0.0.1\thttp://" + origin + "/secret/a"}},
      {"black URL with an escaped letter",
       {"GET /%73ecret/a HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
       {"-\tblack\turl\t127.0.0.1\thttp://" + origin + "/%73ecret/a"}},
      {"danger host", {"GET http://danger.example/ HTTP/1.1\r\nHost: danger.example\r\n\r\n"},
       {"-\tdanger\thost\tdanger.example\thttp://danger.example/"}},
      {"danger URL",
       {"GET http://" + origin + "/casino HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
       {"-\tdanger\turl\t127.0.0.1\thttp://" + origin + "/casino"}},
      {"listed image", {"GET " + img + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
       {"-\timage\turl\t127.0.0.1\t" + img}},
      {"bytes above 0x7F in the URL",
       {"GET http://black.example/\xe9t\xe9 HTTP/1.1\r\nHost: black.example\r\n\r\n"},
       {"-\tblack\thost\tblack.example\thttp://black.example/\\xe9t\\xe9"}},
      {"a head cut in pieces with pauses",
       {"GET http://black.exa", "mple/cut HTTP/1.1\r\nHo", "st: black.example\r\n\r\n"},
       {"-\tblack\thost\tblack.example\thttp://black.example/cut"}},
      {"a black host as the second request on a kept connection",
       {"GET http://" + exempt + "/ HTTP/1.1\r\nHost: " + exempt +
        "\r\n\r\nGET http://black.example/k HTTP/1.1\r\nHost: black.example\r\n\r\n"},
       {"-\tallowed\t-\twww.ombrel.example\thttp://" + exempt + "/",
        "-\tblack\thost\tblack.example\thttp://black.example/k"}},
      {"CONNECT to a black host: the host only",
       {"CONNECT black.example:443 HTTP/1.1\r\nHost: black.example:443\r\n\r\n"},
       {"-\tblack\thost\tblack.example\t-"}},
      {"a ClientHello naming a black host in an allowed CONNECT",
       {connect, RealClientHello("black.example", TLS1_2_VERSION, TLS1_3_VERSION)},
       {"-\tblack\thost\tblack.example\t-"}},
      {"a ClientHello naming an open host: the CONNECT's host",
       {connect, RealClientHello("open.example", TLS1_2_VERSION, TLS1_3_VERSION)},
       {"-\tallowed\t-\t127.0.0.1\t-"}},
      {"a loosening command from another program",
       {"GET http://ombrel-ctl-pause.invalid/ HTTP/1.1\r\nHost: ombrel-ctl-pause.invalid\r\n\r\n"},
       {"-\tcontrol\t-\tombrel-ctl-pause.invalid\thttp://ombrel-ctl-pause.invalid/"}},
      {"allowed and relayed",
       {"GET http://" + origin + "/page HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
       {"-\tallowed\t-\t127.0.0.1\thttp://" + origin + "/page"}},
      {"exempt host", {"GET http://" + exempt + "/ HTTP/1.1\r\nHost: www.ombrel.example\r\n\r\n"},
       {"-\tallowed\t-\twww.ombrel.example\thttp://" + exempt + "/"}},
      {"a command that loosens nothing",
       {"GET / HTTP/1.1\r\nHost: ombrel-ctl-ping.invalid\r\n\r\n"}, {}},
      {"the page host", {"GET / HTTP/1.1\r\nHost: ombrel-page.invalid\r\n\r\n"}, {}},
      {"the own address", {"GET /missing HTTP/1.1\r\nHost: " + Own() + "\r\n\r\n"}, {}},
  };
  // "off" runs first, so its check that no folder exists is not spoiled by the other modes.
  for (const std::string mode : {"off", "refused", "all"}) {
    SCOPED_TRACE(mode);
    Settings settings;
    settings.lists = {{"BlackHostFile", "black.example"},
                      {"BlackUrlFile", "/secret/"},
                      {"DangerHostFile", "danger.example"},
                      {"DangerUrlFile", "casino"},
                      {"DangerImgUrlFile", img}};
    settings.decisions = mode;
    Configure(settings);
    // Not a product client, so the pause command is refused and logged with the verdict "control".
    m_bProductClient = false;
    std::error_code ignored;
    // The folder is removed between modes so one mode's lines never mix with the next. The
    // error_code overload keeps a missing folder from throwing.
    fs::remove_all(m_dir / "log", ignored);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      // A fresh connection for each case, so every case's lines are produced in sending order.
      testing_support::TestClient client;
      ASSERT_TRUE(client.Connect(m_server.m_nPort)) << c.name;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        // The 100 ms gaps make the server see separate reads: the cut head arrives in three parts,
        // and the ClientHello arrives after the CONNECT.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Send(c.pieces[i]);
      }
      // The reply is not checked here; reading until close (or 2 s) only makes sure the decision
      // was taken before the next case starts.
      client.ReadToClose(2000);
      for (const std::string& line : c.lines) {
        // "all" keeps every line and "refused" only the non-allowed ones. The kept-connection case
        // therefore expects two lines under "all" and only the black one under "refused".
        const bool allowed = line.find("\tallowed\t") != std::string::npos;
        if (mode == "all" || (mode == "refused" && !allowed)) expected.push_back(line);
      }
    }
    // Waits until every decision is written before the files are read.
    m_server.FlushDecisionLog();
    if (mode == "off") {
      EXPECT_FALSE(fs::exists(m_dir / "log"));
      continue;
    }
    // Compared line by line and in order, with the times already stripped by DecisionLogLines.
    EXPECT_EQ(testing_support::DecisionLogLines(m_dir / "log"), expected);
  }
}

// m_bProductClient keeps its default of true here, so every command is carried out.
TEST_F(ProxyPipelineTest, ControlCommands) {
  Configure({});
  const uint16_t port = m_server.m_nPort;
  const std::string ping = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nping";
  // The command name is matched in lower case and without its port, so these three spellings all
  // give the same ping reply.
  EXPECT_EQ(Ask(port, "ombrel-ctl-ping.invalid"), ping);
  EXPECT_EQ(Ask(port, "OMBREL-CTL-PING.INVALID"), ping);
  EXPECT_EQ(Ask(port, "ombrel-ctl-ping.invalid:8080"), ping);

  // The body names the command. Pause sets m_bPaused and resume clears it, checked right after
  // each.
  EXPECT_EQ(Ask(port, "ombrel-ctl-pause.invalid"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npause");
  EXPECT_EQ(m_config.m_bPaused, 1);
  EXPECT_EQ(Ask(port, "ombrel-ctl-resume.invalid"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nresume");
  EXPECT_EQ(m_config.m_bPaused, 0);

  // The quit command only answers a page whose link leads to the own /quit. Its Content-Length is
  // computed from this text.
  const std::string link =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick"
      "</title></head><body><a href=http://127.0.0.1:" +
      std::to_string(port) + "/quit>Quit</a><hr><address>HttpServ By TLVN</address></body></html>";
  EXPECT_EQ(
      Ask(port, "ombrel-ctl-quit.invalid"),
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(link.size()) + "\r\n\r\n" + link);

  // tmp_white: the host as written, a redirect to the URL as given.
  EXPECT_EQ(Ask(port, "ombrel-ctl-tmp_white.invalid",
                "http://ombrel-ctl-tmp_white.invalid/?http://Ab.c/x"),
            RedirectTo("http://Ab.c/x"));
  // The set holds only "Ab.c".
  EXPECT_EQ(m_config.Snapshot()->m_setTmpWhiteHost.Entries(), std::vector<std::string>{"Ab.c"});
  // A query that is no URL is still redirected to, as "abc" shows.
  EXPECT_EQ(Ask(port, "ombrel-ctl-tmp_white.invalid", "http://ombrel-ctl-tmp_white.invalid/?abc"),
            RedirectTo("abc"));
  // Without a query the command answers nothing.
  EXPECT_EQ(Ask(port, "ombrel-ctl-tmp_white.invalid", "http://ombrel-ctl-tmp_white.invalid/"), "");
  // Neither "abc" nor the empty query added a host, so the set holds only "Ab.c".
  EXPECT_EQ(m_config.Snapshot()->m_setTmpWhiteHost.size(), 1u);

  // Drops the three leading bytes Configure writes, saves a copy, and reads allow_visit_danger
  // from it. The default "?" would show the key is missing.
  auto iniValue = [&] {
    std::string ini;
    ReadFileToString(m_config.m_strIniFile, &ini, "rb");
    WriteStringToFile((m_dir / "peek.ini").string(), ini.substr(3), "wb");
    return platform::GetPrivateProfileString("Option", "allow_visit_danger", "?",
                                             (m_dir / "peek.ini").string());
  };
  // This command answers nothing, writes "off" into the ini, and also empties the temporary white
  // hosts (checked on the next lines).
  EXPECT_EQ(Ask(port, "ombrel-ctl-set_not_allow_visit_danger.invalid"), "");
  EXPECT_EQ(iniValue(), "off");
  EXPECT_TRUE(m_config.Snapshot()->m_setTmpWhiteHost.empty());
  EXPECT_EQ(Ask(port, "ombrel-ctl-set_allow_visit_danger.invalid"), "");
  EXPECT_EQ(iniValue(), "on");
}

TEST_F(ProxyPipelineTest, UpdateReloadsAndKeepsThePausedFlag) {
  Settings settings;
  settings.lists["BlackHostFile"] = "old.example";
  Configure(settings);
  {
    // Set directly under the lock, since a reload must keep this flag.
    CLockRerav guard(m_config.m_lock);
    m_config.m_bPaused = 1;
  }
  // The list file changes after the load, so only a reload can bring "new.example" in.
  WriteStringToFile((m_dir / "BlackHostFile.txt").string(), "new.example\n", "wb");
  const std::string reply = Ask(m_server.m_nPort, "ombrel-ctl-update.invalid");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("<h1>OK</h1><p>The proxy server's configuration updated successfully.</p>"),
            std::string::npos);
  // The reloaded list replaced the old entry rather than adding to it.
  EXPECT_EQ(m_config.Snapshot()->m_setBlackHost.Entries(), std::vector<std::string>{"new.example"});
  // The reload kept the paused flag.
  EXPECT_EQ(m_config.m_bPaused, 1);
}

// RunMessageLoop blocks this thread, so the quit request has to come from a separate client
// thread.
TEST_F(ProxyPipelineTest, QuitPageEndsTheMainLoop) {
  Configure({});
  // A window whose procedure ignores everything. It only gives the quit page somewhere to post
  // WM_QUIT.
  platform::Window window(
      [](platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
  // With g_hMainWnd null the quit page would only answer, and the loop would never end.
  g_hMainWnd = &window;
  std::string reply;
  // The reply is read only after join.
  std::thread client([&] { reply = Ask(m_server.m_nPort, Own(), "/quit"); });
  // A guard against a quit that never comes: the loop then ends with 99.
  platform::Event loopEnded(/*manualReset=*/true);
  // If no quit arrives within 10 s, this posts WM_QUIT with 99, so the test fails on the code
  // instead of hanging.
  std::thread guard([&] {
    if (!loopEnded.Wait(10000)) platform::PostMessage(&window, platform::WM_QUIT, 99, 0);
  });
  // Returns the code carried by WM_QUIT; the quit page's code is expected to be 0.
  const int code = platform::RunMessageLoop();
  // Releases the guard thread, which would otherwise wait out its 10 s.
  loopEnded.Set();
  client.join();
  guard.join();
  // Cleared before the following request, which must stay an ordinary relay.
  g_hMainWnd = nullptr;
  EXPECT_EQ(code, 0);
  EXPECT_NE(reply.find("<h1>QUIT</h1><p>The proxy server is closing.</p>"), std::string::npos)
      << reply;
  // The same path on another host is an ordinary request.
  EXPECT_EQ(Ask(m_server.m_nPort, Origin(), "http://" + Origin() + "/quit"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: Close\r\n\r\norigin");
}

// The raw and the percent-encoded climbs out of the program folder must both end in 404.
TEST_F(ProxyPipelineTest, OwnPagesNeverLeaveTheProgramFolder) {
  Configure({});
  for (const char* path : {"/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    const std::string reply = Ask(m_server.m_nPort, Own(), path);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path;
  }
}

// Other names of the proxy's own address are not its pages, and a request
// for them must not be forwarded to the proxy itself: each hop would forward
// it again on a new thread until the process had none left.
TEST_F(ProxyPipelineTest, OtherNamesOfTheOwnAddressAreNotForwardedToItself) {
  Configure({});
  // Reads the "Threads:" line of /proc/self/status. The +9 skips "\nThreads:", and 0 is returned
  // when the line is missing.
  const auto threads = [] {
    std::string status;
    ReadFileToString("/proc/self/status", &status);
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
  };
  const int threadsBefore = threads();
  const std::string port = std::to_string(m_server.m_nPort);
  // Other spellings of the proxy's own address, among them uppercase, a final dot, a short form, a
  // zero-padded port and IPv6 forms.
  for (const std::string& host :
       {"LOCALHOST:" + port, "0.0.0.0:" + port, "127.0.0.1.:" + port, "127.1:" + port,
        "127.0.0.1:0" + port, "[::ffff:127.0.0.1]:" + port, "[::1]:" + port}) {
    // ".html" goes to the relay and ".png" is media, so it goes to pass-through; both paths must
    // refuse to loop.
    for (const char* path : {"/page.html", "/picture.png"}) {  // relay and pass-through
      // Nothing, or the own address's own page for the names that are
      // one way of writing it; never an answer forwarded to itself.
      const std::string reply =
          Exchange(m_server.m_nPort,
                   "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      // Either nothing or the own 404: names that are a form of the own address get the own page.
      EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0)
          << host << path << "\n"
          << reply;
    }
  }
  // Each request took a thread or two for a moment, not thousands.
  EXPECT_LT(threads(), threadsBefore + 64);
  // The proxy is still whole and forwards the next request.
  EXPECT_EQ(Ask(m_server.m_nPort, Origin(), "/page.html"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: Close\r\n\r\norigin");
}

// The system service listens on ::1 as well: a request through it for that
// address, written as a literal or reached by a name, is not sent back to
// itself either.
TEST_F(ProxyPipelineTest, TheOwnIpv6AddressIsNotForwardedToItself) {
  Configure({});
  // A port free on both addresses: one the system gave a first server.
  uint16_t port = 0;
  {
    CProxyHttpServ probe;
    ASSERT_TRUE(probe.Start(0, "127.0.0.1"));
    port = probe.m_nPort;
    probe.Stop();
  }
  CProxyHttpServ both;
  int error = 0;
  std::string failed;
  // On failure, failed and error name the address that could not be bound.
  ASSERT_TRUE(both.Start(port, {"127.0.0.1", "::1"}, &failed, &error)) << failed << error;
  const std::string p = std::to_string(port);
  // Two spellings of ::1, the short and the full form.
  for (const std::string& host : {"[::1]:" + p, "[0:0:0:0:0:0:0:1]:" + p}) {
    const std::string reply = Exchange(
        port, "GET http://" + host + "/page.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0)
        << host << "\n"
        << reply;
  }
  SOCKET origin = INVALID_SOCKET;
  // The server refuses to connect to its own ::1 endpoint.
  EXPECT_FALSE(ConnectToOrigin(&origin, "::1", port)) << "its own ::1 endpoint";
  EXPECT_EQ(origin, INVALID_SOCKET);
  // Stopped explicitly at the end of the test.
  both.Stop();
}

// ---------------------------------------------------------------------------
// Requests inside a pass-through tunnel

// An origin that answers every request on its connection with a one-byte
// body naming it, until the proxy's side ends.
LocalHttpServer::Handler AnswerEach(char tag) {
  // Keeps answering on the same connection until a read fails (close or 5 s of quiet) or a write
  // fails. The one-byte body lets one connection carry several requests, and the tag shows which
  // origin answered.
  return [tag](testing_support::LocalConnection& conn) {
    conn.SetReadTimeoutMs(5000);
    std::string head, body;
    while (conn.ReadRequest(&head, &body)) {
      if (!conn.Write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + tag)) return;
    }
  };
}

// The same bytes as AnswerEach(tag), for comparing replies.
std::string Answer(char tag) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + tag;
}

// Absolute-form request; any extra headers go before the blank line.
std::string ProxyGet(const std::string& host, const std::string& path,
                     const std::string& extra = "") {
  return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

const char* const kNamedHosts[] = {"white.example", "black.example", "danger.example"};

// Origins on 127.0.0.1: A opens the tunnels, B is a second allowed origin,
// F stands behind every name and URL the lists forbid and must never be
// asked anything.
class TunnelDecisionTest : public ProxyPipelineTest {
 protected:
  // The base fixture starts the server first; then the names get their overrides and the lists are
  // loaded.
  void SetUp() override {
    ProxyPipelineTest::SetUp();
    for (const char* host : kNamedHosts) {
      platform::SetResolveOverrideForTesting(host, platform::InetAddr("127.0.0.1"));
    }
    Settings settings;
    settings.lists = {{"WhiteHostFile", "white.example"},
                      {"BlackHostFile", "black.example"},
                      {"BlackUrlFile", "/secret/"},
                      {"DangerHostFile", "danger.example"},
                      {"DangerImgUrlFile", "http://" + F() + "/bad.gif"}};
    Configure(settings);
  }
  // Undoes SetUp in reverse order.
  void TearDown() override {
    for (const char* host : kNamedHosts) platform::SetResolveOverrideForTesting(host, 0);
    ProxyPipelineTest::TearDown();
  }
  std::string A() const { return "127.0.0.1:" + std::to_string(m_a.port()); }
  std::string B() const { return "127.0.0.1:" + std::to_string(m_b.port()); }
  std::string F() const { return "127.0.0.1:" + std::to_string(m_f.port()); }
  // A listed name with an origin's port, so a listed host reaches that local origin.
  std::string Named(const char* host, const LocalHttpServer& origin) const {
    return std::string(host) + ":" + std::to_string(origin.port());
  }

  LocalHttpServer m_a{AnswerEach('A')};
  LocalHttpServer m_b{AnswerEach('B')};
  LocalHttpServer m_f{AnswerEach('F')};
};

// Each opener opens a pass-through tunnel (a media request, or a white host). Each second request
// must then be decided again, not just forwarded.
TEST_F(TunnelDecisionTest, EveryRequestOnAKeptConnectionIsDecided) {
  const std::string fp = std::to_string(m_f.port());
  const std::string dangerTarget = "http://" + Named("danger.example", m_f) + "/d?x=1";
  const struct {
    const char* name;
    std::string request;
    std::string answer;  // exactly what the browser gets; the tunnel then ends
    bool prefixOnly;     // `answer` is only how the reply begins
  } seconds[] = {
      {"black host", ProxyGet(Named("black.example", m_f), "/secret.html"),
       RedirectTo("http://block.example/b"), false},
      {"black host, final dot and capitals", ProxyGet("BLACK.example.:" + fp, "/"),
       RedirectTo("http://block.example/b"), false},
      {"black URL fragment", ProxyGet(F(), "/secret/x.html"), RedirectTo("http://block.example/b"),
       false},
      {"danger host",
       "GET " + dangerTarget + " HTTP/1.1\r\nHost: " + Named("danger.example", m_f) + "\r\n\r\n",
       RedirectTo("http://danger.example/d?allow_visit_danger=on&" + UrlEncode(dangerTarget)),
       false},
      {"danger image", ProxyGet(F(), "/bad.gif"),
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: image/gif\r\nConnection: "
       "close\r\n\r\n" +
           kGif,
       false},
      {"control name", ProxyGet("ombrel-ctl-ping.invalid", "/"),
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nping", false},
      {"own address", ProxyGet(Own(), "/missing"), "HTTP/1.1 404 Not Found\r\n", true},
      {"absolute URL of a black host under an allowed Host",
       "GET http://" + Named("black.example", m_f) +
           "/ HTTP/1.1\r\nHost: " + Named("black.example", m_f) + ".\r\n\r\n",
       RedirectTo("http://block.example/b"), false},
      {"Transfer-Encoding",
       "POST http://" + B() + "/p HTTP/1.1\r\nHost: " + B() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", true},
      {"two different lengths",
       "POST http://" + B() + "/p HTTP/1.1\r\nHost: " + B() +
           "\r\nContent-Length: 1\r\ncontent-length: 40\r\n\r\nx",
       "HTTP/1.1 400 Bad Request\r\n", true},
  };
  // Two ways into a tunnel: a ".png" target, and a white-listed host.
  const struct {
    const char* name;
    std::string request;
  } openers[] = {
      {"media request", ProxyGet(A(), "/1.png")},
      {"white host", ProxyGet(Named("white.example", m_a), "/page")},
  };
  // A fresh browser for every pair; the tunnel ends after each refused second request.
  for (const auto& opener : openers) {
    for (const auto& second : seconds) {
      SCOPED_TRACE(std::string(opener.name) + ", then " + second.name);
      testing_support::TestClient browser;
      ASSERT_TRUE(browser.Connect(m_server.m_nPort));
      ASSERT_TRUE(browser.Send(opener.request));
      // The whole A answer arrives before the second request is sent, so the tunnel is open when
      // it is decided.
      ASSERT_EQ(browser.ReadExactly(Answer('A').size()), Answer('A'));
      ASSERT_TRUE(browser.Send(second.request));
      // Read until the proxy closes, since a refused request ends the tunnel.
      const std::string reply = browser.ReadToClose(10000);
      if (second.prefixOnly) {
        EXPECT_EQ(reply.rfind(second.answer, 0), 0u) << reply;
      } else {
        EXPECT_EQ(reply, second.answer);
      }
    }
    // An allowed second origin is forwarded, and the tunnel goes on.
    testing_support::TestClient browser;
    ASSERT_TRUE(browser.Connect(m_server.m_nPort));
    ASSERT_TRUE(browser.Send(opener.request));
    ASSERT_EQ(browser.ReadExactly(Answer('A').size()), Answer('A'));
    // Inside the tunnel a non-media page of another allowed origin is forwarded too.
    ASSERT_TRUE(browser.Send(ProxyGet(B(), "/2")));
    EXPECT_EQ(browser.ReadExactly(Answer('B').size()), Answer('B'));
    // The tunnel still stands after switching origins; both requests reach B.
    ASSERT_TRUE(browser.Send(ProxyGet(B(), "/3.jpg")));
    EXPECT_EQ(browser.ReadExactly(Answer('B').size()), Answer('B'));
  }
  // No refused request got through to F, and each opener's round used exactly one connection to B,
  // two in all.
  EXPECT_EQ(m_f.ConnectionCount(), 0);
  EXPECT_EQ(m_b.ConnectionCount(), 2);
}

// Heads are decided however the bytes arrive: several in one write, or one in slices.
TEST_F(TunnelDecisionTest, PipelinedAndCutHeadsAreDecidedToo) {
  const std::string black = ProxyGet(Named("black.example", m_f), "/secret.html");
  {
    SCOPED_TRACE("first, allowed and black requests in one write");
    testing_support::TestClient browser;
    ASSERT_TRUE(browser.Connect(m_server.m_nPort));
    // Four requests in one write; the black one comes third.
    ASSERT_TRUE(browser.Send(ProxyGet(A(), "/1.png") + ProxyGet(A(), "/2") + black +
                             ProxyGet(A(), "/after")));
    // The origin answers what it was asked first, in order; then the block
    // page, and nothing after it.
    EXPECT_EQ(browser.ReadToClose(10000),
              Answer('A') + Answer('A') + RedirectTo("http://block.example/b"));
    // Waits until A's first connection is done before reading what it received.
    ASSERT_TRUE(m_a.WaitForFinished(1, 5000));
    EXPECT_EQ(m_a.Received(0).find("/after"), std::string::npos) << m_a.Received(0);
  }
  {
    SCOPED_TRACE("a black head cut across reads");
    testing_support::TestClient browser;
    ASSERT_TRUE(browser.Connect(m_server.m_nPort));
    ASSERT_TRUE(browser.Send(ProxyGet(A(), "/1.png")));
    ASSERT_EQ(browser.ReadExactly(Answer('A').size()), Answer('A'));
    // 7-byte slices with 5 ms gaps spread the black head over many reads.
    for (size_t at = 0; at < black.size(); at += 7) {
      ASSERT_TRUE(browser.Send(black.substr(at, 7)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(browser.ReadToClose(10000), RedirectTo("http://block.example/b"));
  }
  {
    SCOPED_TRACE("a black request hidden in a body the lengths disagree on");
    testing_support::TestClient browser;
    ASSERT_TRUE(browser.Connect(m_server.m_nPort));
    ASSERT_TRUE(browser.Send(ProxyGet(A(), "/1.png")));
    ASSERT_EQ(browser.ReadExactly(Answer('A').size()), Answer('A'));
    // Two Content-Length values that disagree. One would make the black request a body, the other
    // the next request; the proxy refuses with 400 rather than choose.
    ASSERT_TRUE(browser.Send("POST http://" + A() + "/p.png HTTP/1.1\r\nHost: " + A() +
                             "\r\nContent-Length: " + std::to_string(black.size()) +
                             "\r\nContent-Length: 0\r\n\r\n" + black));
    EXPECT_EQ(browser.ReadToClose(10000).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  }
  // Across all three parts F was never connected to.
  EXPECT_EQ(m_f.ConnectionCount(), 0);
}

// Request framing the server does not follow gets an error before anything is sent upstream.
TEST_F(ProxyPipelineTest, FramingTheServerDoesNotFollowIsRefused) {
  Configure({});
  const struct {
    const char* name;
    std::string headers;
    std::string status;
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"any case", "transfer-encoding: identity\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"length that is no number", "Content-Length: 0x10\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  // Each case is a POST with an empty body and the given headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = m_origin.ConnectionCount();
    const std::string reply =
        Exchange(m_server.m_nPort, "POST http://" + Origin() + "/p HTTP/1.1\r\nHost: " + Origin() +
                                       "\r\n" + c.headers + "\r\n");
    // Each case must begin with its status, carry "Connection: close", and leave the origin count
    // unchanged.
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(m_origin.ConnectionCount(), before);
  }
  // The same length twice frames one body.
  EXPECT_EQ(
      Exchange(m_server.m_nPort, "POST http://" + Origin() + "/p HTTP/1.1\r\nHost: " + Origin() +
                                     "\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"),
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: Close\r\n\r\norigin");
}

// The case names state which forms count as the listed names. Two final dots or a malformed label
// are no name of them.
TEST_F(ProxyPipelineTest, HostsAreComparedInCanonicalForm) {
  Settings settings;
  // "中文.example" in GBK, the ANSI code page of the list files.
  settings.lists["BlackHostFile"] = "black.example\n\xD6\xD0\xCE\xC4.example";
  Configure(settings);
  const struct {
    const char* name;
    std::string host;
    bool blocked;
  } cases[] = {
      {"as listed", "black.example", true},
      {"final dot", "black.example.", true},
      {"capitals and final dot", "BLACK.example.", true},
      {"subdomain with final dot", "www.black.example.", true},
      {"two final dots are no name of it", "black.example..", false},
      {"A-label of a GBK entry", "xn--fiq228c.example", true},
      {"the same name in UTF-8", "\xE4\xB8\xAD\xE6\x96\x87.example", true},
      {"malformed UTF-8 stays as it is", "\xD6\xD0\xCE\xC4.example", false},
      {"malformed A-label matches nothing", "xn--fiq228c-.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(
        m_server.m_nPort, "GET http://" + c.host + "/ HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    // A case counts as blocked exactly when the reply is the block redirect.
    EXPECT_EQ(reply == RedirectTo("http://block.example/b"), c.blocked) << reply;
  }
}

// Who may loosen the filter: everything here comes from a client that is
// not one of the product's programs.
TEST_F(ProxyPipelineTest, LooseningCommandsFromOtherClientsAreRefused) {
  Settings settings;
  settings.lists = {{"BlackHostFile", "black.example"},
                    {"BlackUrlFile", "/secret/"},
                    {"DangerHostFile", "danger.example"}};
  // Danger sites start out not allowed; the temporary white checks below depend on that.
  settings.allow = "off";
  Configure(settings);
  // From here on the check reports every client as foreign.
  m_bProductClient = false;
  const std::string port = std::to_string(m_server.m_nPort);
  const std::string refused = "HTTP/1.1 403 Forbidden\r\n";
  // The raw bytes, so any rewrite of the ini shows up, even one with the same values.
  auto iniBytes = [&] {
    std::string ini;
    ReadFileToString(m_config.m_strIniFile, &ini, "rb");
    return ini;
  };
  // Sends tmp_white with `url` as its query.
  auto tmpWhite = [&](const std::string& url) {
    return Ask(m_server.m_nPort, "ombrel-ctl-tmp_white.invalid",
               "http://ombrel-ctl-tmp_white.invalid/?" + url);
  };
  // Every case below is compared with this snapshot.
  const std::string iniBefore = iniBytes();
  const struct {
    const char* name;
    std::string host;
    std::string target;
    std::string replyStart;  // empty: no reply at all
  } cases[] = {
      {"ping", "ombrel-ctl-ping.invalid", "/", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nping"},
      {"resume", "ombrel-ctl-resume.invalid", "/", "HTTP/1.1 200 OK\r\n"},
      {"quit link page", "ombrel-ctl-quit.invalid", "/", "HTTP/1.1 200 OK\r\n"},
      {"pause", "ombrel-ctl-pause.invalid", "/", refused},
      {"set_allow_visit_danger", "ombrel-ctl-set_allow_visit_danger.invalid", "/", refused},
      {"update", "ombrel-ctl-update.invalid", "/", refused},
      // Other spellings of one control name are the same command.
      {"pause in capitals", "OMBREL-CTL-PAUSE.INVALID", "/", refused},
      {"pause with a final dot", "ombrel-ctl-pause.invalid.", "/", refused},
      {"pause with a port", "ombrel-ctl-pause.invalid:80", "/", refused},
      {"pause in full-width letters", "\xEF\xBD\x8Fmbrel-ctl-pause.invalid", "/", refused},
      {"pause as an absolute target", "example.com", "http://ombrel-ctl-pause.invalid/", refused},
      {"own /quit", Own(), "/quit", refused},
      {"own /update", Own(), "/update", refused},
      {"localhost /quit", "localhost:" + port, "/quit", refused},
      {"own files stay served", Own(), "/missing", "HTTP/1.1 404 Not Found\r\n"},
  };
  WriteStringToFile((m_dir / "BlackHostFile.txt").string(), "other.example\n", "wb");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Ask(m_server.m_nPort, c.host, c.target);
    EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply;
    // Every refusal closes the connection and names who may send the command.
    if (c.replyStart == refused) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("accepted only from the programs of Ombrel"), std::string::npos);
    }
    // After each case the flag is still clear, the ini is unchanged and the black list is as first
    // loaded.
    EXPECT_EQ(m_config.m_bPaused, 0);
    EXPECT_EQ(iniBytes(), iniBefore);
    // Not reloaded: the black host of the first load still holds.
    EXPECT_EQ(m_config.Snapshot()->m_setBlackHost.Entries(),
              std::vector<std::string>{"black.example"});
  }

  // tmp_white only as the danger page's link: while danger sites are
  // allowed, never for a black host or a black URL.
  EXPECT_EQ(tmpWhite("http://danger.example/x").rfind(refused, 0), 0u);
  {
    // Allowing danger sites directly in memory leaves the ini untouched.
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_strAllowVisitDanger = "on";
  }
  // Refused even now, because the host is black. The next line uses a subdomain in capitals with a
  // final dot.
  EXPECT_EQ(tmpWhite("http://black.example/x").rfind(refused, 0), 0u);
  EXPECT_EQ(tmpWhite("http://www.BLACK.example./x").rfind(refused, 0), 0u);
  // The host is danger only, but the URL matches the black "/secret/" list, so it is refused.
  EXPECT_EQ(tmpWhite("http://danger.example/secret/x").rfind(refused, 0), 0u);
  // A query that is no URL is refused for foreign clients.
  EXPECT_EQ(tmpWhite("abc").rfind(refused, 0), 0u);
  // None of the refused attempts added a host.
  EXPECT_TRUE(m_config.Snapshot()->m_setTmpWhiteHost.empty());
  // Accepted from anyone: a danger host while danger sites are allowed.
  EXPECT_EQ(tmpWhite("http://danger.example/x"), RedirectTo("http://danger.example/x"));
  // It lets the host past the danger lists only, never past the black ones.
  EXPECT_TRUE(m_config.Snapshot()->m_setTmpWhiteHost.empty());
  // The host goes into the temporary danger set, not the white one.
  EXPECT_EQ(m_config.Snapshot()->m_setTmpDangerHost.Entries(),
            std::vector<std::string>{"danger.example"});

  // The same requests from the product's programs are carried out.
  m_bProductClient = true;
  // The same commands from the product are carried out.
  EXPECT_EQ(Ask(m_server.m_nPort, "ombrel-ctl-pause.invalid"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npause");
  EXPECT_EQ(m_config.m_bPaused, 1);
  // For the product, tmp_white works even for a black host.
  EXPECT_EQ(tmpWhite("http://black.example/x"), RedirectTo("http://black.example/x"));
}

// ---------------------------------------------------------------------------
// Origins: every address of a name, IPv6, literal addresses

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, used to tell a refusal moving on at once from a wait
// out the head start.
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One name, several addresses, only this machine's: on one port 127.0.0.1 is
// silent (a host that drops connection requests) and ::1 answers '6'; on
// another 127.0.0.1 answers '4' and ::1 refuses; on a third both refuse. The
// page comes from the first address that answers; a refusal moves on at
// once, silence after the head start, and all refusing gives nothing at once.
TEST_F(ProxyPipelineTest, EveryAddressOfANameIsTriedInTurn) {
  Configure({});
  // Both listeners share one port number, one on each address.
  testing_support::SilentEndpoint silent("127.0.0.1");
  ASSERT_NE(silent.port(), 0);
  LocalHttpServer origin6(AnswerEach('6'), "::1", silent.port());
  // The IPv6 origin must have taken exactly the silent endpoint's port for the case table to hold.
  ASSERT_EQ(origin6.port(), silent.port());
  LocalHttpServer origin4(AnswerEach('4'));
  ASSERT_NE(origin4.port(), 0);
  // A server is started and destroyed at once, leaving a port that nothing in this test listens
  // on, for the all-refuse case.
  uint16_t unused = 0;
  {
    LocalHttpServer gone(AnswerEach('x'));
    unused = gone.port();
  }
  const struct {
    const char* name;
    std::vector<platform::IpAddress> addresses;
    uint16_t port;
    std::string body;  // "": nothing arrives
    bool afterHeadStart;
  } cases[] = {
      {"IPv6 refuses, IPv4 answers", Addresses({"::1", "127.0.0.1"}), origin4.port(), "4", false},
      {"IPv4 is silent, IPv6 answers", Addresses({"127.0.0.1", "::1"}), silent.port(), "6", true},
      {"IPv6 only", Addresses({"::1"}), silent.port(), "6", false},
      {"all refuse", Addresses({"127.0.0.1", "::1"}), unused, "", false},
  };
  for (const auto& c : cases) {
    // Each case sets the addresses the name resolves to, in the order they are tried.
    platform::SetResolveOverrideForTesting("several.example", c.addresses);
    const std::string host = "several.example:" + std::to_string(c.port);
    const auto start = Clock::now();
    const std::string reply = Exchange(m_server.m_nPort, ProxyGet(host, "/page.html"));
    const long took = MsSince(start);
    // An empty body means the proxy answers nothing when every address fails.
    if (c.body.empty()) {
      EXPECT_EQ(reply, "") << c.name;
    } else {
      EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.name << ": " << reply;
      // The last five bytes, the blank line and the tag, name the origin that answered.
      EXPECT_EQ(reply.substr(reply.size() - 5), "\r\n\r\n" + c.body) << c.name << ": " << reply;
    }
    // Not the 30 s of the connect limit; the silent address had its head start.
    EXPECT_LT(took, 5000) << c.name;
    if (c.afterHeadStart) {
      // The 10 ms slack allows for timer rounding around kConnectHeadStartMs.
      EXPECT_GE(took, static_cast<long>(kConnectHeadStartMs) - 10) << c.name;
    }
  }
  // An empty address list removes the override.
  platform::SetResolveOverrideForTesting("several.example", std::vector<platform::IpAddress>());
}

// Bracketed IPv6 literals reach the origin on ::1, in the relay and in the
// tunnel, and a tunnel moves between IPv4 and IPv6 origins; a black-listed
// ::1 blocks [::1]; malformed literals reach nothing.
TEST_F(ProxyPipelineTest, LiteralIpv6Hosts) {
  Configure({});
  LocalHttpServer origin6(AnswerEach('6'), "::1");
  LocalHttpServer origin4(AnswerEach('4'));
  ASSERT_NE(origin6.port(), 0);
  // An Authority on ::1 comes back bracketed, as the inline note shows.
  const std::string v6 = origin6.Authority();  // "[::1]:P"
  const std::string v4 = origin4.Authority();

  const std::string page = Exchange(m_server.m_nPort, ProxyGet(v6, "/page.html"));
  // Takes the last five bytes, or the whole reply when it is shorter.
  EXPECT_EQ(page.substr(page.size() < 5 ? 0 : page.size() - 5), "\r\n\r\n6") << page;
  {
    // A ".jpg" opens a tunnel that then moves to the IPv4 origin and back.
    testing_support::TestClient browser;
    ASSERT_TRUE(browser.Connect(m_server.m_nPort));
    ASSERT_TRUE(browser.Send(ProxyGet(v6, "/x.jpg")));
    EXPECT_EQ(browser.ReadExactly(Answer('6').size()), Answer('6'));
    ASSERT_TRUE(browser.Send(ProxyGet(v4, "/y.png")));
    EXPECT_EQ(browser.ReadExactly(Answer('4').size()), Answer('4'));
    ASSERT_TRUE(browser.Send(ProxyGet(v6, "/z.gif")));
    EXPECT_EQ(browser.ReadExactly(Answer('6').size()), Answer('6'));
  }
  const int reached = origin6.ConnectionCount();
  // One for the relayed page and two inside the tunnel: coming back to ::1 after origin4 opened a
  // new connection.
  EXPECT_EQ(reached, 3);

  Settings settings;
  // A black-listed "::1" must block the bracketed literal.
  settings.lists = {{"BlackHostFile", "::1"}};
  Configure(settings);
  for (const char* path : {"/page.html", "/x.jpg"}) {
    EXPECT_EQ(Exchange(m_server.m_nPort, ProxyGet(v6, path)), RedirectTo("http://block.example/b"))
        << path;
  }
  EXPECT_EQ(origin6.ConnectionCount(), reached) << "a black-listed ::1 is never reached";

  Configure({});
  const std::string p = std::to_string(origin6.port());
  // Malformed literals: missing brackets, bad contents, trailing text, an IPv4 address in
  // brackets, a zone, and empty brackets.
  for (const std::string& host : {"[::1:" + p, "::1:" + p, "[zz]:" + p, "[::1]x:" + p,
                                  "[127.0.0.1]:" + p, "[::1%lo]:" + p, "[]:" + p}) {
    for (const char* path : {"/page.html", "/x.jpg"}) {
      // Each gets no reply at all, on both the relay and the pass-through path.
      EXPECT_EQ(Exchange(m_server.m_nPort, ProxyGet(host, path)), "") << host << path;
    }
  }
  EXPECT_EQ(origin6.ConnectionCount(), reached);
  // origin4 was reached only once, from inside the tunnel, and m_origin never in this test.
  EXPECT_EQ(origin4.ConnectionCount(), 1);
  EXPECT_EQ(m_origin.ConnectionCount(), 0);
}
}  // namespace
