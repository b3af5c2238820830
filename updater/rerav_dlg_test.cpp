#include "updater/rerav_dlg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/text_convert.h"
#include "updater/rerav_settings.h"

namespace {

namespace fs = std::filesystem;

// Processes under image names that only this test uses (the pid makes them
// unique among test programs running side by side), so the kills by image
// name reach nothing else.
class ShutDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = "OmbrelUT" + std::to_string(platform::CurrentProcessId());
    m_dir = fs::temp_directory_path() / ("rerav_dlg_test_" + tag);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_mainName = tag + ".exe";
    m_proxyName = tag + "代理服务器.exe";
    fs::copy_file("/bin/sleep", m_dir / m_mainName);
    fs::copy_file("/bin/sleep", m_dir / m_proxyName);
    CReravSettings* settings = CReravSettings::GetInstance();
    settings->m_strMainExeName = Utf8ToAnsi(m_mainName);
    settings->m_strProxyExeName = Utf8ToAnsi(m_proxyName);
  }

  void TearDown() override {
    for (int pid : m_pids) {
      if (platform::WaitProcess(pid, 0) == platform::WaitResult::kTimedOut) {
        platform::TerminateProcess(pid);
      }
    }
    CReravSettings::DestroyInstance();
    fs::remove_all(m_dir);
  }

  int Start(const std::string& utf8Name) {
    const int pid = platform::StartProcess(
        Utf8ToAnsi("\"" + (m_dir / utf8Name).string() + "\" 600"), platform::StartOptions());
    EXPECT_GT(pid, 0) << utf8Name;
    m_pids.push_back(pid);
    return pid;
  }

  // Exit status of our child `pid` once it has ended (128 + 9 after SIGKILL).
  static int ExitStatus(int pid) {
    int code = -1;
    EXPECT_EQ(platform::WaitProcess(pid, 10000, nullptr, &code), platform::WaitResult::kExited);
    return code;
  }

  fs::path m_dir;
  std::string m_mainName;
  std::string m_proxyName;
  std::vector<int> m_pids;
};

TEST_F(ShutDownTest, ProxyThatStaysIsKilledFromTheEleventhCheckOn) {
  const int mainPid = Start(m_mainName);
  const int proxyPid = Start(m_proxyName);
  CReravDlg dlg({});
  int sleeps = 0;
  bool reaped = false;
  dlg.m_fnSleep = [&](unsigned ms) {
    EXPECT_EQ(ms, 1000u);
    ++sleeps;
    // Through the first ten checks nothing may touch the proxy; a kill sent
    // at any of them would end it within the short wait.
    if (sleeps <= 10) {
      EXPECT_EQ(platform::WaitProcess(proxyPid, 100), platform::WaitResult::kTimedOut)
          << "proxy ended after check " << sleeps;
    } else if (!reaped) {
      int code = -1;
      // Reaping lets the next check see it gone, as the product's own parent
      // would.
      if (platform::WaitProcess(proxyPid, 1000, nullptr, &code) == platform::WaitResult::kExited) {
        reaped = true;
        EXPECT_EQ(code, 128 + 9);
      }
    }
    ASSERT_LT(sleeps, 30) << "the proxy is never killed";
  };
  EXPECT_TRUE(dlg.ShutDownMainProcess());
  EXPECT_TRUE(reaped);
  EXPECT_GE(sleeps, 11);
  EXPECT_EQ(ExitStatus(mainPid), 128 + 9);
}

TEST_F(ShutDownTest, ProxyThatEndsByItselfIsWaitedForOnly) {
  const int mainPid = Start(m_mainName);
  const int proxyPid = Start(m_proxyName);
  CReravDlg dlg({});
  int sleeps = 0;
  dlg.m_fnSleep = [&](unsigned) {
    ++sleeps;
    // The proxy goes away on its own after the third check.
    if (sleeps == 3) platform::TerminateProcess(proxyPid);
    ASSERT_LT(sleeps, 30);
  };
  EXPECT_TRUE(dlg.ShutDownMainProcess());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(ExitStatus(mainPid), 128 + 9);
}

TEST_F(ShutDownTest, NothingRunningReturnsAtOnce) {
  CReravDlg dlg({});
  int sleeps = 0;
  dlg.m_fnSleep = [&](unsigned) { ++sleeps; };
  EXPECT_TRUE(dlg.ShutDownMainProcess());
  EXPECT_EQ(sleeps, 0);
}

TEST(ReravDlgTest, DecompressCommandHasTheFixedForm) {
  EXPECT_EQ(CReravDlg::DecompressCommand("/opt/om 1/source/pkg.7z", "/opt/om 1/"),
            "\"/opt/om 1/source/7z\" x -o\"/opt/om 1/\" -y \"/opt/om 1/source/pkg.7z\"");
}

}  // namespace
