// Who may steer the running tarnwick: its parent and the programs in its
// folder loosen the filter; any other client (a browser, a page's image, a
// script) gets 403 for the commands that would, and changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/tarnwick_dlg.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

constexpr char kSystemCurl[] = "/usr/bin/curl";

class ControlTest : public TarnwickTest {
 protected:
  void SetUp() override {
    TarnwickTest::SetUp();
    WriteFile(m_prog / "tarnwick.ini",
              std::string(kBom) +
                  "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                  "RedirectUrl=http://127.0.0.1:9/block.html\r\n"
                  "DangerRedirectUrl=http://127.0.0.1:9/danger.html\r\n"
                  "allow_visit_danger=off\r\n");
    WriteFile(m_prog / "black.txt", "black.example\r\nlocalhost\r\n");
    WriteFile(m_prog / "danger.txt", "danger.example\r\n");
  }

  // A request through the proxy by the curl program at `curl` (a process of
  // its own): "<status> <body>", status 000 when no answer came.
  std::string Curl(const std::string& curl, const std::string& url) const {
    const fs::path body = m_root / "curl-body";
    const fs::path code = m_root / "curl-code";
    fs::remove(body);
    RunShell(curl + " -s -o " + body.string() + " -w %{http_code} -x http://127.0.0.1:" +
             std::to_string(m_nPort) + " '" + url + "' >" + code.string());
    return ReadFile(code) + " " + ReadFile(body);
  }

  // A request from this test process itself.
  std::string Direct(const std::string& host, const std::string& target = "/") const {
    return testing_support::Exchange(
        static_cast<uint16_t>(m_nPort),
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  // `tarnwick --control ...` run from `dir`: "exit <status> <output>".
  std::string Control(const std::string& args, const fs::path& dir) const {
    const fs::path out = m_root / "control-out";
    const int code =
        RunShell("cd " + dir.string() + " && " + Env() + " ./tarnwick --control " + args + " >" +
                 out.string());
    return "exit " + std::to_string(code) + " " + ReadFile(out);
  }

  std::string Ctl(const std::string& word) const {
    return "http://ombrel-ctl-" + word + ".invalid/";
  }
  bool BlackStillBlocked() const {
    return Curl(kSystemCurl, "http://black.example/") == "302 ";
  }

  int m_nPort = -1;
};

TEST_F(ControlTest, OnlyTheProductsProgramsLoosenTheFilter) {
  ASSERT_TRUE(StartProxyAsChild());
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(m_nPort);
  const std::string iniBefore = ReadFile(m_prog / "tarnwick.ini");

  // Any other client: the system's curl, a child of a child of this test.
  const struct {
    const char* name;
    std::string url;
    std::string reply;  // status and body; a 403 body is only checked for its start
  } others[] = {
      {"ping", Ctl("ping"), "200 ping"},
      {"resume", Ctl("resume"), "200 resume"},
      {"set_not_allow_visit_danger", Ctl("set_not_allow_visit_danger"), "000 "},
      {"quit pseudo-host", Ctl("quit"), "200 <!DOCTYPE"},
      {"pause", Ctl("pause"), "403 Refused"},
      {"set_allow_visit_danger", Ctl("set_allow_visit_danger"), "403 Refused"},
      {"update", Ctl("update"), "403 Refused"},
      {"own /quit", own + "/quit", "403 Refused"},
      {"own /update", own + "/update", "403 Refused"},
      {"tmp_white while danger sites are not allowed",
       Ctl("tmp_white") + "?http://danger.example/x", "403 Refused"},
  };
  for (const auto& row : others) {
    SCOPED_TRACE(row.name);
    const std::string reply = Curl(kSystemCurl, row.url);
    EXPECT_EQ(reply.rfind(row.reply, 0), 0u) << reply;
    EXPECT_TRUE(BlackStillBlocked());
    EXPECT_EQ(ReadFile(m_prog / "tarnwick.ini"), iniBefore);
    EXPECT_EQ(platform::WaitProcess(m_nProxyPid, 0), platform::WaitResult::kTimedOut);
  }
  EXPECT_EQ(Curl(kSystemCurl, "http://danger.example/x").substr(0, 4), "302 ");

  // The test is the proxy's parent: what it asks is carried out.
  EXPECT_EQ(Direct("ombrel-ctl-set_allow_visit_danger.invalid"), "");
  EXPECT_NE(ReadFile(m_prog / "tarnwick.ini").find("allow_visit_danger=on"), std::string::npos);

  // With danger sites allowed, the danger page's link works for anyone, but
  // never opens a black host.
  EXPECT_EQ(Curl(kSystemCurl, Ctl("tmp_white") + "?http://black.example/x").substr(0, 4), "403 ");
  EXPECT_TRUE(BlackStillBlocked());
  EXPECT_EQ(Curl(kSystemCurl, Ctl("tmp_white") + "?http://danger.example/x"), "302 ");

  EXPECT_EQ(Direct("ombrel-ctl-pause.invalid"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npause");
  EXPECT_EQ(Curl(kSystemCurl, "http://black.example:9/"), "000 ");  // paused: forwarded
  EXPECT_EQ(Direct("ombrel-ctl-resume.invalid"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nresume");
  EXPECT_TRUE(BlackStillBlocked());

  // A copy of curl in the proxy's folder is one of the product's programs.
  fs::copy_file(kSystemCurl, m_prog / "curl");
  EXPECT_EQ(Curl((m_prog / "curl").string(), Ctl("pause")), "200 pause");
  EXPECT_EQ(Curl((m_prog / "curl").string(), Ctl("resume")), "200 resume");
}

TEST_F(ControlTest, ControlCommandOfTheProgram) {
  // The proxy's parent is a shell: only programs in its folder may loosen.
  ASSERT_TRUE(StartProxy());
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  EXPECT_EQ(Control("ping", m_prog), "exit 0 ping\n");
  EXPECT_EQ(Control("pause", m_prog), "exit 0 pause\n");
  EXPECT_EQ(Curl(kSystemCurl, "http://black.example:9/"), "000 ");  // paused: forwarded
  EXPECT_EQ(Control("resume", m_prog), "exit 0 resume\n");
  EXPECT_TRUE(BlackStillBlocked());
  EXPECT_EQ(Control("tmp_white http://black.example/x", m_prog), "exit 0 ");
  EXPECT_EQ(Curl(kSystemCurl, "http://black.example:9/"), "000 ");  // white for this run

  // The same program outside the folder is refused.
  const fs::path elsewhere = m_root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(m_prog / "tarnwick", elsewhere / "tarnwick");
  EXPECT_EQ(Control("pause", elsewhere).rfind("exit 1 Refused", 0), 0u);
  EXPECT_EQ(Control("ping", elsewhere), "exit 0 ping\n");
  EXPECT_EQ(Control("nonsense", m_prog), "exit 2 ");
}

// The update command prints the page's text, and the reload it asks for
// names the mistakes it meets on the proxy's standard error.
TEST_F(ControlTest, UpdatePrintsTextAndTheReloadNamesMistakes) {
  ASSERT_TRUE(StartProxy());
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  ASSERT_EQ(ReadFile(m_prog / "err"), "");
  const std::string update = Control("update", m_prog);
  EXPECT_EQ(update,
            "exit 0 Tarnwick\nOK\nThe proxy server's configuration updated successfully.\n"
            "HttpServ By TLVN\n");
  EXPECT_EQ(update.find('<'), std::string::npos) << update;
  EXPECT_EQ(ReadFile(m_prog / "err"), "") << "a clean reload says nothing";

  // A key misspelt by hand and a list taken away, found at the next update.
  WriteFile(m_prog / "tarnwick.ini",
            ReadFile(m_prog / "tarnwick.ini") + "[Limits]\r\nMaxClients=5\r\n");
  fs::remove(m_prog / "danger.txt");
  EXPECT_EQ(Control("update", m_prog).rfind("exit 0 Tarnwick\n", 0), 0u);
  EXPECT_EQ(ReadFile(m_prog / "err"),
            "CProxyConfig::Load() - [Limits] MaxClients: unknown key\n"
            "CProxyConfig::Load() - [Option] DangerHostFile " +
                (m_prog / "danger.txt").string() + ": missing\n");
  // The list that went keeps what it held.
  EXPECT_EQ(Curl(kSystemCurl, "http://danger.example/x").substr(0, 4), "302 ");
}

TEST_F(ControlTest, NoProxyRunning) {
  EXPECT_EQ(Control("ping", m_prog), "exit 1 ");
}

// A proxy that takes the command and never answers: after the wait the
// command fails, where it used to pass for carried out.
TEST_F(ControlTest, NoAnswerInTimeIsAFailure) {
  testing_support::LocalHttpServer silent([](testing_support::LocalConnection& conn) {
    std::string head;
    conn.ReadHead(&head);
    conn.Sleep(30000);
  });
  ASSERT_NE(silent.port(), 0);
  platform::LocalMessageServer window;
  ASSERT_TRUE(window.Start(
      (m_root / "run" / kMainWindowName).string(),
      [&](unsigned msg) -> intptr_t { return msg == WM_PROXY_GET_PORT ? silent.port() : 0; }));
  EXPECT_EQ(Control("ping", m_prog), "exit 1 ");
}

// curl keeps its proxy connection between two URLs: the second, for a black
// host, is decided like the first and never reaches the origin.
TEST_F(ControlTest, KeptConnectionDoesNotSlipPastTheLists) {
  testing_support::LocalHttpServer origin([](testing_support::LocalConnection& conn) {
    std::string head, body;
    while (conn.ReadRequest(&head, &body)) {
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nimage")) return;
    }
  });
  ASSERT_NE(origin.port(), 0);
  ASSERT_TRUE(StartProxy());
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  const std::string port = std::to_string(origin.port());
  const fs::path out = m_root / "two";
  RunShell(std::string(kSystemCurl) + " -s -i -x http://127.0.0.1:" + std::to_string(m_nPort) +
           " http://127.0.0.1:" + port + "/a.png http://localhost:" + port + "/secret.html >" +
           out.string());
  const std::string both = ReadFile(out);
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
  EXPECT_NE(both.find("image"), std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 302 Moved Temporarily\r\nLocation: http://127.0.0.1:9/block.html"),
            std::string::npos)
      << both;
  EXPECT_EQ(origin.ConnectionCount(), 1);
  EXPECT_EQ(origin.Received(0).find("secret"), std::string::npos) << origin.Received(0);
}

}  // namespace
