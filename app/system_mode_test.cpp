// tarnwick --system end to end, as the machine's service would run it: as an
// account of its own (a bare uid, made with setpriv), its files under
// OMBREL_ROOT, clients of other bare uids. Needs root for setpriv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tarnwick_service.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/decision_log_lines.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;
using testing_support::LocalHttpServer;

namespace {

// Accounts that exist only as numbers.
constexpr unsigned kServiceUid = 64101;
constexpr unsigned kProtectedUid = 64102;
constexpr unsigned kOtherUid = 64103;

const char kOriginPage[] = "the origin's own page";

std::string AsUid(unsigned uid) {
  const std::string id = std::to_string(uid);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

class SystemModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's accounts are bare uids: run as root";
    if (platform::FindOnPath("setpriv").empty() || platform::FindOnPath("curl").empty()) {
      GTEST_SKIP() << "setpriv (util-linux) and curl are needed";
    }
    std::random_device random;
    m_root = fs::temp_directory_path() / ("tarnwick-system-" + std::to_string(random()));
    m_etc = m_root / "etc/ombrel";
    fs::create_directories(m_etc);
    fs::create_directories(m_root / "prog");
    fs::create_directories(m_root / "tmp");
    fs::create_directories(m_root / "var/lib/ombrel");
    // As systemd makes them: the tree readable by every account, the state
    // folder the service's alone, a temporary folder every account may use.
    fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(m_root / "tmp", fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(RunShell("chown " + std::to_string(kServiceUid) + ":" + std::to_string(kServiceUid) +
                       " " + (m_root / "var/lib/ombrel").string() + " && chmod 700 " +
                       (m_root / "var/lib/ombrel").string()),
              0);
    fs::copy_file(TarnwickBinary(), m_root / "prog/tarnwick");
    m_origin = std::make_unique<LocalHttpServer>(LocalHttpServer::FixedResponse(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sizeof(kOriginPage) - 1) +
        "\r\nConnection: close\r\n\r\n" + kOriginPage));
    ASSERT_NE(m_origin->port(), 0);
    m_nPort = FreePort();
    ASSERT_NE(m_nPort, 0);
    WriteIni(kProtectedUid);
    // 127.0.0.1 is black: a protected account gets the block redirect, any
    // other one the origin's page.
    WriteFile(m_etc / "black.txt", "black.example\n127.0.0.1\n");
  }

  void TearDown() override {
    if (m_nPid > 0 && platform::WaitProcess(m_nPid, 0) == platform::WaitResult::kTimedOut) {
      platform::TerminateProcess(m_nPid);
    }
    m_origin.reset();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  // A port free on both loopbacks a moment ago.
  static uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      uint16_t port = 0;
      const int v4 = testing_support::ListenOn("127.0.0.1", 0, 1, &port);
      if (v4 < 0) return 0;
      uint16_t same = 0;
      const int v6 = testing_support::ListenOn("::1", port, 1, &same);
      close(v4);
      if (v6 >= 0) {
        close(v6);
        return port;
      }
    }
    return 0;
  }

  // `options`: more lines of [Option]; `sections`: more sections.
  void WriteIni(unsigned protectedUid, const std::string& blackFile = "black.txt",
                const std::string& options = "", const std::string& sections = "") {
    WriteFile(m_etc / "tarnwick.ini",
              std::string(kBom) + "[Option]\nBlackHostFile=" + blackFile +
                  "\nRedirectUrl=http://127.0.0.1:9/block.html\n" + options + "[Service]\nPort=" +
                  std::to_string(m_nPort) + "\n[Protect]\nAccounts=" +
                  std::to_string(protectedUid) + "\n" + sections);
  }

  std::string Shell(const std::string& command) const {
    return "cd / && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin OMBREL_ROOT=" +
           m_root.string() + " HOME=" + m_root.string() + "/tmp TMPDIR=" + m_root.string() +
           "/tmp " + command;
  }

  // Starts the service as kServiceUid; its pid, which is the program's own.
  void Start() {
    const std::string command = Shell(AsUid(kServiceUid) + (m_root / "prog/tarnwick").string() +
                                      " --system >" + (m_root / "out").string() + " 2>" +
                                      (m_root / "err").string());
    m_nPid = platform::SpawnProgram("/bin/sh", {"sh", "-c", command}, {});
    ASSERT_GT(m_nPid, 0);
  }

  // Waits for the listening line; false when the program ended or said
  // nothing in time.
  bool WaitListening() const {
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(m_root / "out").find("listening") != std::string::npos) return true;
      if (platform::WaitProcess(m_nPid, 0) != platform::WaitResult::kTimedOut) return false;
      SleepMs(100);
    }
    return false;
  }

  // The exit status once the program has ended by itself, -1 when it did
  // not within 10 s.
  int ExitCode() {
    int code = -1;
    if (platform::WaitProcess(m_nPid, 10000, nullptr, &code) != platform::WaitResult::kExited) {
      return -1;
    }
    m_nPid = 0;
    return code;
  }

  int Signal(const char* name) const {
    return RunShell(std::string("kill -") + name + " " + std::to_string(m_nPid));
  }

  // The status code and body a client of `uid` gets for `url` through the
  // service at `proxyHost`.
  // `curlArgs`: more of curl's options, after the others (--proxytunnel
  // asks by CONNECT; a -w of its own replaces the status code).
  std::string Fetch(unsigned uid, const std::string& url,
                    const std::string& proxyHost = "127.0.0.1",
                    const std::string& curlArgs = "") const {
    const fs::path out = m_root / "curl.out";
    fs::remove(out);
    RunShell(Shell(AsUid(uid) + "curl -s --max-time 5 -w %{http_code} " + curlArgs +
                   " -x http://" + proxyHost + ":" + std::to_string(m_nPort) + " " + url + " >" +
                   out.string()));
    return ReadFile(out);
  }

  fs::path m_root;
  fs::path m_etc;
  std::unique_ptr<LocalHttpServer> m_origin;
  uint16_t m_nPort = 0;
  int m_nPid = 0;
};

TEST_F(SystemModeTest, ServesBothLoopbacksFiltersTheProtectedAndEndsOnSigterm) {
  Start();
  ASSERT_TRUE(WaitListening()) << ReadFile(m_root / "err");
  const std::string port = std::to_string(m_nPort);
  EXPECT_EQ(ReadFile(m_root / "out"),
            "Tarnwick listening on 127.0.0.1:" + port + " and [::1]:" + port + "\n");
  for (const char* proxyHost : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(proxyHost);
    EXPECT_EQ(Fetch(kProtectedUid, "http://black.example/", proxyHost), "302");
    EXPECT_EQ(Fetch(kProtectedUid, m_origin->Url("/"), proxyHost), "302");
  }
  EXPECT_EQ(Fetch(kOtherUid, m_origin->Url("/")), std::string(kOriginPage) + "200")
      << "an account that is not protected is relayed unfiltered";
  // The CA, logs and dumps are the service's own.
  EXPECT_TRUE(fs::is_directory(m_root / "var/lib/ombrel/dumps"));
  ASSERT_EQ(Signal("TERM"), 0);
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(ReadFile(m_root / "err"), "");
  EXPECT_TRUE(fs::is_empty(m_root / "tmp")) << "the working copy is removed";
}

// The decision log of the service holds what the protected account was
// refused (with "all" also what it was let through) and nothing of the
// account it does not protect; root's --report sums it up. The service
// ends with SIGTERM: what was recorded is written by then.
TEST_F(SystemModeTest, TheDecisionLogKeepsTheProtectedAccountsDecisionsForTheReport) {
  // Hosts that need no name server: 127.0.0.1 is black (the fixture's
  // list), 127.0.0.2 a danger host, localhost on no list.
  WriteFile(m_etc / "danger.txt", "127.0.0.2\n");
  const std::string port = std::to_string(m_origin->port());
  const std::string black = "http://127.0.0.1:" + port + "/";
  const std::string danger = "http://127.0.0.2:" + port + "/";
  const std::string allowed = "http://localhost:" + port + "/";
  const std::string who = std::to_string(kProtectedUid);
  const fs::path logDir = m_root / "var/lib/ombrel/log";
  const std::vector<std::string> refusals = {
      who + "\tblack\thost\t127.0.0.1\t" + black,
      who + "\tdanger\thost\t127.0.0.2\t" + danger,
  };
  for (const char* mode : {"", "all"}) {
    SCOPED_TRACE(*mode == '\0' ? "the default, refused" : mode);
    fs::remove_all(logDir);
    fs::remove(m_root / "out");
    WriteIni(kProtectedUid, "black.txt",
             "DangerHostFile=danger.txt\nDangerRedirectUrl=http://127.0.0.1:9/danger.html\n",
             *mode == '\0' ? "" : std::string("[Log]\nDecisions=") + mode + "\n");
    Start();
    ASSERT_TRUE(WaitListening()) << ReadFile(m_root / "err");
    EXPECT_EQ(Fetch(kProtectedUid, black), "302");
    EXPECT_EQ(Fetch(kProtectedUid, danger), "302");
    Fetch(kProtectedUid, allowed);
    // A CONNECT to the origin's port, which is not among [Protect]
    // ConnectPorts: refused to the protected account only.
    EXPECT_EQ(Fetch(kProtectedUid, allowed, "127.0.0.1", "--proxytunnel -w %{http_connect}"), "403");
    EXPECT_EQ(Fetch(kOtherUid, black), std::string(kOriginPage) + "200");
    Fetch(kOtherUid, danger);
    Fetch(kOtherUid, allowed);
    EXPECT_EQ(Fetch(kOtherUid, black, "127.0.0.1", "--proxytunnel"),
              std::string(kOriginPage) + "200");
    ASSERT_EQ(Signal("TERM"), 0);
    ASSERT_EQ(ExitCode(), 0);

    const std::vector<std::string> lines = testing_support::DecisionLogLines(logDir);
    std::vector<std::string> expected = refusals;
    if (*mode != '\0') expected.push_back(who + "\tallowed\t-\tlocalhost\t" + allowed);
    expected.push_back(who + "\tport\t-\tlocalhost\t-");
    EXPECT_EQ(lines, expected);
    // The service's alone: its clients can't read what the others did.
    platform::FileOwnership owner;
    ASSERT_TRUE(platform::GetFileOwnership(logDir.string(), &owner));
    EXPECT_EQ(owner.uid, kServiceUid);
    EXPECT_EQ(owner.mode, 0700u);
  }

  const fs::path out = m_root / "report.out";
  ASSERT_EQ(RunShell(Shell((m_root / "prog/tarnwick").string() + " --system --report --json >" +
                           out.string())),
            0);
  const nlohmann::json report = nlohmann::json::parse(ReadFile(out));
  ASSERT_EQ(report["accounts"].size(), 1u) << report.dump();
  const nlohmann::json& account = report["accounts"][0];
  EXPECT_EQ(account["account"], who);
  ASSERT_EQ(account["days"].size(), 1u);
  // The log of the last run.
  const nlohmann::json& day = account["days"][0];
  EXPECT_EQ(day["refused"], 3);
  EXPECT_EQ(day["verdicts"]["black"], 1);
  EXPECT_EQ(day["verdicts"]["danger"], 1);
  EXPECT_EQ(day["verdicts"]["port"], 1);
  EXPECT_EQ(day["allowed"], 1);
  EXPECT_EQ(day["hosts"].size(), 3u);
  // The same as a table, and for one account only.
  ASSERT_EQ(RunShell(Shell((m_root / "prog/tarnwick").string() + " --system --report >" + out.string())), 0);
  EXPECT_NE(ReadFile(out).find("127.0.0.2"), std::string::npos) << ReadFile(out);
  ASSERT_EQ(RunShell(Shell((m_root / "prog/tarnwick").string() + " --system --report --account " +
                           std::to_string(kOtherUid) + " --json >" + out.string())),
            0);
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(out))["accounts"].empty()) << ReadFile(out);
}

TEST_F(SystemModeTest, APortInUseEndsWithFive) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const LocalHttpServer holder(LocalHttpServer::FixedResponse(""), address, m_nPort);
    ASSERT_EQ(holder.port(), m_nPort);
    Start();
    EXPECT_EQ(ExitCode(), kExitPortInUse);
    EXPECT_EQ(ReadFile(m_root / "err"),
              "tarnwick: port " + std::to_string(m_nPort) + " on " + address + " is in use\n");
    EXPECT_EQ(ReadFile(m_root / "out"), "");
  }
}

TEST_F(SystemModeTest, AnUnreadableFileAtStartEndsWithSix) {
  const std::string black = (m_etc / "black.txt").string();
  const struct {
    const char* name;
    std::string setup;
    std::string line;
  } rows[] = {
      {"a list only root reads", "chmod 600 " + black,
       "tarnwick: [Option] BlackHostFile " + black + ": can't be read\n"},
      {"a list missing", "rm " + black, "tarnwick: [Option] BlackHostFile " + black + ": missing\n"},
      {"no ini file", "rm " + (m_etc / "tarnwick.ini").string(),
       "tarnwick: ini file " + (m_etc / "tarnwick.ini").string() + ": missing\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni(kProtectedUid);
    WriteFile(m_etc / "black.txt", "black.example\n");
    ASSERT_EQ(RunShell(row.setup), 0);
    Start();
    EXPECT_EQ(ExitCode(), kExitConfigurationUnreadable);
    EXPECT_EQ(ReadFile(m_root / "err"), row.line);
  }
}

// SIGHUP reloads as the update command: new lists and accounts count for
// new connections; a list that can't be read then leaves all in force.
TEST_F(SystemModeTest, SighupReloadsAndKeepsWhatIsInForceOnAnUnreadableList) {
  Start();
  ASSERT_TRUE(WaitListening()) << ReadFile(m_root / "err");
  ASSERT_EQ(Fetch(kProtectedUid, m_origin->Url("/")), "302");

  WriteFile(m_etc / "black.txt", "black.example\n");
  ASSERT_EQ(Signal("HUP"), 0);
  std::string reply;
  for (int i = 0; i < 50 && reply != std::string(kOriginPage) + "200"; ++i) {
    SleepMs(100);
    reply = Fetch(kProtectedUid, m_origin->Url("/"));
  }
  EXPECT_EQ(reply, std::string(kOriginPage) + "200") << "the new list in force";

  WriteFile(m_etc / "black.txt", "black.example\n127.0.0.1\n");
  WriteIni(kOtherUid);
  ASSERT_EQ(Signal("HUP"), 0);
  for (int i = 0; i < 50 && reply != "302"; ++i) {
    SleepMs(100);
    reply = Fetch(kOtherUid, m_origin->Url("/"));
  }
  EXPECT_EQ(reply, "302") << "the newly protected account";
  EXPECT_EQ(Fetch(kProtectedUid, m_origin->Url("/")), std::string(kOriginPage) + "200")
      << "no longer protected";

  // Root's list that the service can't read: nothing changes.
  WriteFile(m_etc / "black.txt", "black.example\n");
  ASSERT_EQ(RunShell("chmod 600 " + (m_etc / "black.txt").string()), 0);
  ASSERT_EQ(Signal("HUP"), 0);
  for (int i = 0; i < 50 && ReadFile(m_root / "err").find("black.txt") == std::string::npos; ++i) {
    SleepMs(100);
  }
  EXPECT_NE(ReadFile(m_root / "err").find("black.txt: can't be read"), std::string::npos);
  EXPECT_EQ(Fetch(kOtherUid, m_origin->Url("/")), "302");
  ASSERT_EQ(Signal("TERM"), 0);
  EXPECT_EQ(ExitCode(), 0);
}

// The protected account can't go around the service from its own shell:
// not end it, not pause it, not read the CA's key that would let it make
// certificates of its own.
TEST_F(SystemModeTest, AProtectedAccountCantEndItPauseItOrReadItsKey) {
  WriteFile(m_etc / "tarnwick.ini", ReadFile(m_etc / "tarnwick.ini") + "[Https]\nIntercept=1\n");
  Start();
  ASSERT_TRUE(WaitListening()) << ReadFile(m_root / "err");
  const fs::path key = m_root / "var/lib/ombrel/ca/ca.key";
  for (int i = 0; i < 50 && !fs::exists(key); ++i) SleepMs(100);
  ASSERT_TRUE(fs::exists(key)) << "interception makes the CA at start";

  const std::string pid = std::to_string(m_nPid);
  EXPECT_NE(RunShell(Shell(AsUid(kProtectedUid) + "kill -TERM " + pid)), 0);
  EXPECT_NE(RunShell(Shell(AsUid(kProtectedUid) + "kill -KILL " + pid)), 0);
  EXPECT_NE(RunShell(Shell(AsUid(kProtectedUid) + "cat " + key.string() + " >/dev/null 2>&1")), 0);
  EXPECT_NE(RunShell(Shell(AsUid(kProtectedUid) + (m_root / "prog/tarnwick").string() +
                           " --system --control pause >/dev/null 2>&1")),
            0);
  EXPECT_EQ(platform::WaitProcess(m_nPid, 0), platform::WaitResult::kTimedOut) << "still running";
  EXPECT_EQ(Fetch(kProtectedUid, m_origin->Url("/")), "302") << "and still filtering";
  // Root may.
  EXPECT_EQ(RunShell(Shell((m_root / "prog/tarnwick").string() +
                           " --system --control pause >/dev/null 2>&1")),
            0);
  EXPECT_EQ(Fetch(kProtectedUid, m_origin->Url("/")), std::string(kOriginPage) + "200");
  ASSERT_EQ(Signal("TERM"), 0);
  EXPECT_EQ(ExitCode(), 0);
}

}  // namespace
