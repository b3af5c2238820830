// The tarnwick program end to end: what it prints, the internet-settings file
// and its replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tarnwick_app.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "testing/decision_log_lines.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

TEST_F(TarnwickTest, ListeningLineGetPortAndLanSettingsAgree) {
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0) << ReadFile(m_prog / "out");
  EXPECT_EQ(GetPort(), std::to_string(port) + "\n");
  EXPECT_EQ(Setting("LAN", "ProxyServer"), "http=127.0.0.1:" + std::to_string(port) + ";");
  EXPECT_EQ(Setting("LAN", "Flags"), "3");
  EXPECT_EQ(Setting("LAN", "ProxyBypass"), "");
  // The message socket is the user's alone.
  const fs::perms perms = fs::status(m_root / "run" / "Tarnwick").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(m_prog / "err"), "");
}

TEST_F(TarnwickTest, IniFileHoldsEveryKeyAfterFirstStart) {
  fs::remove(m_prog / "tarnwick.ini");
  ASSERT_TRUE(StartProxy());
  const std::string ini = ReadFile(m_prog / "tarnwick.ini");
  ASSERT_EQ(ini.compare(0, 3, kBom), 0) << "no byte-order mark";
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"Option",
       {"WhiteHostFile", "BlackHostFile", "BlackUrlFile", "DangerHostFile", "DangerUrlFile",
        "DangerImgUrlFile", "DangerShowGifFile", "InjectJsFile", "RedirectUrl", "DangerRedirectUrl",
        "allow_visit_danger"}},
      {"Extra",
       {"WhiteHostFile", "BlackHostFile", "BlackUrlFile", "DangerHostFile", "DangerUrlFile",
        "DangerImgUrlFile"}}};
  int keys = 0;
  const std::string plain = (m_root / "plain.ini").string();
  WriteFile(plain, ini.substr(3));
  for (const auto& [section, names] : sections) {
    for (const std::string& key : names) {
      EXPECT_NE(platform::GetPrivateProfileString(section, key, "<missing>", plain), "<missing>")
          << section << "/" << key;
      ++keys;
    }
  }
  EXPECT_EQ(keys, 17);
}

TEST_F(TarnwickTest, SecondCopyEndsAtOnceAndFirstKeepsServing) {
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const fs::path out2 = m_root / "out2";
  const fs::path err2 = m_root / "err2";
  EXPECT_EQ(RunShell("cd " + m_prog.string() + " && " + Env() + " ./tarnwick >" + out2.string() +
                     " 2>" + err2.string()),
            kExitAlreadyRunning);
  EXPECT_EQ(ReadFile(out2), "") << "standard output is the listening line's alone";
  EXPECT_EQ(ReadFile(err2),
            "tarnwick: already running on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(GetPort(), std::to_string(port) + "\n");
  EXPECT_EQ(Setting("LAN", "ProxyServer"), "http=127.0.0.1:" + std::to_string(port) + ";");
  testing_support::TestClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
  ASSERT_TRUE(client.Send("GET http://black.example/ HTTP/1.1\r\nHost: black.example\r\n\r\n"));
  EXPECT_NE(client.ReadToClose(5000).find("302"), std::string::npos);
}

// A first copy that holds the lock but does not answer (here: stopped) still
// keeps a second from running, which says so rather than hang or stay silent.
TEST_F(TarnwickTest, SecondCopyBesideASilentFirstSaysWhoHoldsTheLock) {
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(SendSignal("STOP"), 0);
  const fs::path out2 = m_root / "out2";
  const fs::path err2 = m_root / "err2";
  const int code = RunShell("cd " + m_prog.string() + " && " + Env() + " ./tarnwick >" +
                            out2.string() + " 2>" + err2.string());
  ASSERT_EQ(SendSignal("CONT"), 0);
  EXPECT_EQ(code, kExitAlreadyRunning);
  EXPECT_EQ(ReadFile(out2), "");
  EXPECT_EQ(ReadFile(err2),
            "tarnwick: another instance holds the lock " +
                (m_root / "run" / (std::string(kSingleInstanceName) + ".lock")).string() +
                " and does not answer\n");
  EXPECT_EQ(GetPort(), std::to_string(port) + "\n") << "the first runs on";
}

// `tarnwick --check` from the program's folder: "exit N", standard output
// and standard error.
struct CheckResult {
  int code;
  std::string out;
  std::string err;
};

class CheckTest : public TarnwickTest {
 protected:
  CheckResult Check() const {
    const fs::path out = m_root / "check-out";
    const fs::path err = m_root / "check-err";
    const int code = RunShell("cd " + m_prog.string() + " && " + Env() + " ./tarnwick --check >" +
                              out.string() + " 2>" + err.string());
    return {code, ReadFile(out), ReadFile(err)};
  }

  // Every file and folder the program could touch, with its content.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const char* dir : {"prog", "run", "cfg", "state", "tmp", "home"}) {
      for (const auto& entry : fs::recursive_directory_iterator(m_root / dir)) {
        tree[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
      }
    }
    return tree;
  }
};

TEST_F(CheckTest, GoodConfigurationIsReportedAndLeftAsItIs) {
  WriteFile(m_prog / "tarnwick.ini",
            std::string(kBom) +
                "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                "InjectJsFile=inject.js\r\nRedirectUrl=http://127.0.0.1:9/block.html\r\n"
                "DangerRedirectUrl=http://127.0.0.1:9/danger.html\r\nWhiteHostFile=\r\n"
                "[Https]\r\nEnabled=1\r\n[Limits]\r\nMaxConnections=40\r\n");
  WriteFile(m_prog / "danger.txt", "one.example\r\ntwo.example\r\n");
  const auto before = Tree();
  const CheckResult check = Check();
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.err, "");
  for (const std::string& line : std::vector<std::string>{
           "ini file: " + (m_prog / "tarnwick.ini").string() + "\n",
           "white hosts: 0 entries (no file)\n", "black hosts: 1 entry from black.txt\n",
           "danger hosts: 2 entries from danger.txt\n", "page script: inject.js, 25 bytes\n",
           "block page: http://127.0.0.1:9/block.html\n",
           "danger page: http://127.0.0.1:9/danger.html\n", "[Https] Enabled: on, Intercept: off\n",
           "[Limits] MaxConnections: 40\n", "no problem found\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "in:\n" << check.out;
  }
  EXPECT_EQ(check.out.find("problem:"), std::string::npos) << check.out;
  // No lock, no socket, no registration, no rewritten ini, no working copy left.
  EXPECT_EQ(Tree(), before);

  // Beside a running proxy it reads the same and leaves the proxy be.
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Check().code, 0);
  EXPECT_EQ(GetPort(), std::to_string(port) + "\n");
}

TEST_F(CheckTest, MistakesAreNamedAndFail) {
  WriteFile(m_prog / "tarnwick.ini",
            std::string(kBom) +
                "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                "RedirectUrl=http://127.0.0.1:9/block.html\r\nColour=red\r\n"
                "[Extra]\r\nWhiteHostFile=\r\n");
  const CheckResult check = Check();
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_EQ(check.err, "");
  EXPECT_NE(check.out.find("black hosts: 1 entry from black.txt\n"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\nproblem: [Option] DangerHostFile " +
                           (m_prog / "danger.txt").string() + ": missing\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\nproblem: [Option] Colour: unknown key\n"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("no problem found"), std::string::npos) << check.out;

  // A start meets the same problems, as trace lines, and runs on.
  ASSERT_TRUE(StartProxy());
  EXPECT_GT(ListeningPort(), 0);
  const std::string err = ReadFile(m_prog / "err");
  EXPECT_NE(err.find("CProxyConfig::Load() - [Option] DangerHostFile " +
                     (m_prog / "danger.txt").string() + ": missing\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("CProxyConfig::Load() - [Option] Colour: unknown key\n"), std::string::npos)
      << err;
}

TEST_F(CheckTest, MissingIniFileFailsAndIsNotMade) {
  fs::remove(m_prog / "tarnwick.ini");
  const CheckResult check = Check();
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(
      check.out.find("\nproblem: ini file " + (m_prog / "tarnwick.ini").string() + ": missing\n"),
      std::string::npos)
      << check.out;
  EXPECT_FALSE(fs::exists(m_prog / "tarnwick.ini")) << "a check writes no ini file";
}

TEST_F(TarnwickTest, GetPortFailsWithoutARunningProxy) {
  EXPECT_EQ(GetPort(), "exit 1");
}

// Each orderly end sets the LAN settings back to direct access, removes the
// message socket and ends the process.
struct EndCase {
  const char* name;
  const char* signal;  // sent to the proxy; null for the other ends
  bool bKillParent;
  bool bQuitPage;
};

class TarnwickEndTest : public TarnwickTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TarnwickEndTest, EndsInOrderAndLeavesDirectAccess) {
  const EndCase& end = GetParam();
  // The quit page ends the proxy only for one of the product's programs: here
  // the test, as the proxy's parent.
  ASSERT_TRUE(end.bQuitPage ? StartProxyAsChild() : StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(Setting("LAN", "Flags"), "3");
  if (end.bKillParent) {
    // Killed but not reaped: the parent lingers as a zombie, which counts as ended.
    ASSERT_TRUE(platform::KillProcess(m_nShellPid));
  } else if (end.bQuitPage) {
    testing_support::TestClient client;
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(client.Send("GET http://" + host + "/quit HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    client.ReadToClose(3000);
  } else {
    ASSERT_EQ(SendSignal(end.signal), 0);
  }
  // The parent is checked every two seconds; the bound only keeps a broken
  // program from hanging the run.
  ASSERT_TRUE(WaitProxyEnded(8000)) << end.name;
  EXPECT_EQ(Setting("LAN", "ProxyServer"), "") << end.name;
  EXPECT_EQ(Setting("LAN", "Flags"), "1") << end.name;
  EXPECT_EQ(Setting("LAN", "ProxyBypass"), "") << end.name;
  EXPECT_FALSE(fs::exists(m_root / "run" / "Tarnwick")) << end.name;
  EXPECT_TRUE(fs::is_empty(m_root / "tmp")) << end.name << ": the working copy stayed behind";
  // A proxy started as the test's child was the shell itself, reaped above.
  if (!end.bKillParent && m_nShellPid != m_nProxyPid) {
    int code = -1;
    EXPECT_EQ(platform::WaitProcess(m_nShellPid, 5000, nullptr, &code),
              platform::WaitResult::kExited);
  }
  if (!end.bKillParent) m_nShellPid = -1;
}

INSTANTIATE_TEST_SUITE_P(Ends, TarnwickEndTest,
                         ::testing::Values(EndCase{"parent killed", nullptr, true, false},
                                           EndCase{"quit page", nullptr, false, true},
                                           EndCase{"SIGTERM", "TERM", false, false},
                                           EndCase{"SIGINT", "INT", false, false},
                                           EndCase{"SIGHUP", "HUP", false, false}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_F(TarnwickTest, OnlyTheFirstDialUpInterfaceThatIsUpIsSet) {
  // Interfaces are made in a private network namespace; the kind of
  // interface is whatever the kernel lets an unprivileged namespace make.
  std::string type;
  for (const char* candidate : {"dummy", "bridge", "ifb"}) {
    if (RunShell(std::string("unshare -rn sh -c 'ip link add ppp0 type ") + candidate +
                 "' >/dev/null 2>&1") == 0) {
      type = candidate;
      break;
    }
  }
  if (type.empty()) {
    GTEST_SKIP() << "no private network namespace with new interfaces can be made here "
                    "(unshare -rn and ip link add are needed)";
  }
  fs::create_directories(m_root / "cfg" / "ombrel");
  WriteFile(SettingsPath(),
            "[LAN]\r\nProxyServer=http=10.0.0.1:8080;\r\nFlags=3\r\nProxyBypass=\r\n");
  // ppp0 stays down, so ppp1 is the first that is up; ppp2 is up too.
  const std::string setup = "ip link set lo up; for i in 0 1 2; do ip link add ppp$i type " + type +
                            "; done; ip link set ppp1 up; ip link set ppp2 up; ";
  ASSERT_TRUE(StartProxy("unshare -rn", setup)) << ReadFile(m_prog / "err");
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Setting("ppp1", "ProxyServer"), "http=127.0.0.1:" + std::to_string(port) + ";");
  EXPECT_EQ(Setting("ppp1", "Flags"), "3");
  EXPECT_EQ(Setting("ppp0", "Flags"), "<missing>");
  EXPECT_EQ(Setting("ppp2", "Flags"), "<missing>");
  EXPECT_EQ(Setting("LAN", "ProxyServer"), "http=10.0.0.1:8080;");
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  EXPECT_EQ(Setting("ppp1", "ProxyServer"), "");
  EXPECT_EQ(Setting("ppp1", "Flags"), "1");
  EXPECT_EQ(Setting("LAN", "ProxyServer"), "http=10.0.0.1:8080;");
  EXPECT_EQ(Setting("LAN", "Flags"), "3");
}

TEST_F(TarnwickTest, RequestsAreFiltered) {
  const std::string page = "<html><body>hello</body></html>";
  testing_support::LocalHttpServer origin(testing_support::LocalHttpServer::FixedResponse(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\n\r\n" + page));
  ASSERT_GT(origin.port(), 0);
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  {
    testing_support::TestClient client;
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
    ASSERT_TRUE(client.Send("GET http://black.example/x HTTP/1.1\r\nHost: black.example\r\n\r\n"));
    const std::string reply = client.ReadToClose(5000);
    EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 302 "), 0) << reply;
    EXPECT_NE(reply.find("Location: http://127.0.0.1:9/block.html\r\n"), std::string::npos)
        << reply;
  }
  {
    testing_support::TestClient client;
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    ASSERT_TRUE(
        client.Send("GET " + origin.Url("/page.html") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    const std::string reply = client.ReadToClose(5000);
    EXPECT_NE(reply.find("200"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<body>hello</body><script>marked()</script></html>"), std::string::npos)
        << reply;
  }
}

// The proxy's own address serves files of its folder to any local account:
// only those every account may read, never its configuration, a list it
// names or a key, however the path is written.
TEST_F(TarnwickTest, OwnAddressServesOnlyPublicFiles) {
  WriteFile(m_prog / "public.html", "<p>public</p>");
  WriteFile(m_prog / "private.html", "<p>private</p>");
  WriteFile(m_prog / "ca.key", "-----BEGIN PRIVATE KEY-----");
  fs::create_directories(m_prog / "sub");
  WriteFile(m_prog / "sub" / "open.key", "key");
  fs::permissions(m_prog / "public.html", fs::perms(0644));
  fs::permissions(m_prog / "private.html", fs::perms(0600));
  fs::permissions(m_prog / "ca.key", fs::perms(0644));
  fs::permissions(m_prog / "tarnwick.ini", fs::perms(0644));
  fs::permissions(m_prog / "black.txt", fs::perms(0644));
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const auto get = [port](const std::string& path) {
    const std::string own = "127.0.0.1:" + std::to_string(port);
    return testing_support::Exchange(
        static_cast<uint16_t>(port),
        "GET http://" + own + path + " HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
  };
  EXPECT_NE(get("/public.html").find("<p>public</p>"), std::string::npos);
  for (const char* path :
       {"/private.html", "/tarnwick.ini", "/black.txt", "/ca.key", "/sub/open.key",
        "/sub/../tarnwick.ini", "//tarnwick.ini", "/sub", "/TARNWICK.INI"}) {
    const std::string reply = get(path);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found", 0), 0u) << path << "\n" << reply;
  }
}

#ifndef OMBREL_SANITIZER_BUILD
// The local date as the dump name writes it.
std::string LocalDate(std::time_t t) {
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", std::localtime(&t));
  return text;
}

TEST_F(TarnwickTest, CrashWritesOneDumpBesideTheProgram) {
  ASSERT_TRUE(StartProxy());
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(SendSignal("SEGV"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  const std::time_t after = std::time(nullptr);
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(m_prog / "Dumps")) dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = dumps[0].filename().string();
  ASSERT_TRUE(MatchesShape(name, "tarnwick.9999-99-99_99.99.99.dmp")) << name;
  const std::string date = name.substr(9, 10);
  EXPECT_TRUE(date == LocalDate(before) || date == LocalDate(after)) << name;
  const std::string dump = ReadFile(dumps[0]);
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("thread id: "), std::string::npos);
  EXPECT_NE(dump.find("stack trace:\n#00 0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find("#02 0x"), std::string::npos) << "a stack trace of at least three frames";
  EXPECT_NE(dump.find("memory map:\n"), std::string::npos);
  EXPECT_NE(dump.find("tarnwick\n"), std::string::npos) << "the program's mapping is missing";
}

TEST_F(TarnwickTest, UnwritableDumpFolderIsReported) {
  // A file where the folder belongs: nothing can be created in it, even by root.
  WriteFile(m_prog / "Dumps", "not a folder");
  ASSERT_TRUE(StartProxy());
  ASSERT_EQ(SendSignal("SEGV"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  const std::string err = ReadFile(m_prog / "err");
  const std::string prefix = "创建MiniDump文件失败，错误代码：";
  const std::string suffix = "。\n";
  const size_t start = err.find(prefix);
  ASSERT_NE(start, std::string::npos) << err;
  const size_t end = err.find(suffix, start);
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_TRUE(IsDigits(err.substr(start + prefix.size(), end - start - prefix.size()))) << err;
  EXPECT_EQ(ReadFile(m_prog / "Dumps"), "not a folder");
}
#endif

}  // namespace

// The per-user proxy's decision log lies in the user's state folder and names
// no account. The proxy ends without running its destructors: what it
// decided just before is written all the same.
TEST_F(TarnwickTest, ThePerUserDecisionLogKeepsWhatWasDecidedJustBeforeTheEnd) {
  WriteFile(m_prog / "tarnwick.ini",
            std::string(kBom) +
                "[Option]\r\nBlackHostFile=black.txt\r\nRedirectUrl=http://127.0.0.1:9/block.html\r\n"
                "[Log]\r\nDecisions=refused\r\n");
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const std::string reply = testing_support::Exchange(
      static_cast<uint16_t>(port), "GET http://black.example/x HTTP/1.1\r\nHost: black.example\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 302", 0), 0u) << reply;
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  EXPECT_EQ(testing_support::DecisionLogLines(m_root / "state" / "ombrel" / "log"),
            std::vector<std::string>{"-\tblack\thost\tblack.example\thttp://black.example/x"});
}
