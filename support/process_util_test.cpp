/*
 * Tests the process helpers against real programs on a POSIX system: /bin/sh, /bin/true, /bin/pwd
 * and copies of /bin/sleep. SetUp gives each test a new folder under the temporary directory, and
 * programs that must be found by name are sleep copies with random names, so FindProcessByName
 * cannot hit an unrelated process. Pids pushed to m_children are terminated in TearDown before the
 * folder is removed. Most calls are also bounded in time, so that a wait which fails to end shows
 * as a failure instead of running out the sleepers' 30 seconds.
 */
#include "support/process_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ProcessUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs apart; the trailing "/" lets file names be appended
    // directly.
    m_dir =
        (fs::temp_directory_path() / ("process_util_test_" + std::to_string(m_random()))).string() +
        "/";
    // create_directory is false when the folder already exists, which stops the test here.
    ASSERT_TRUE(fs::create_directory(m_dir));
  }
  void TearDown() override {
    // Children are terminated before the folder goes, since the sleepers run from copies inside
    // it.
    for (int pid : m_children) platform::TerminateProcess(pid);
    fs::remove_all(m_dir);
  }

  // A copy of /bin/sleep under a name no other process has.
  std::string UniqueSleep(const std::string& stem) {
    // The modulo caps the suffix at nine digits.
    const std::string path = m_dir + stem + std::to_string(m_random() % 1000000000);
    EXPECT_TRUE(platform::CopyFile("/bin/sleep", path));
    return path;
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(m_dir + name, std::ios::binary);
    // A missing file reads as empty, which the polling loop in RunProcessStartsWithoutWaiting
    // relies on.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::random_device m_random;
  std::string m_dir;
  std::vector<int> m_children;  // ended by TearDown
};

// "ends in time" shows that result 1 means the process ended, not that its exit status was 0.
TEST_F(ProcessUtilTest, RunProcessAndWaitResults) {
  struct Case {
    const char* name;
    std::string program, arguments;
    uint32_t timeoutMs;
    int result;
  } cases[] = {
      {"ends in time", "/bin/sh", "-c \"exit 3\"", 10000, 1},
      {"no time limit", "/bin/true", "", platform::kInfinite, 1},
      {"time-out", "/bin/sleep", "30", 100, -1},
      {"can't start", m_dir + "missing", "", 10000, 0},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(c.result, RunProcessAndWait(c.program, c.arguments, "", SW_HIDE, "", -1, -1, -1,
                                          c.timeoutMs, nullptr))
        << c.name;
    // The time-out case must end after about 100 ms, far below the 30 s the sleep would take.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

TEST_F(ProcessUtilTest, TimeOutZeroDoesNotWait) {
  const std::string sleeper = UniqueSleep("nowait");
  const auto start = Clock::now();
  // Returns 1 although the sleep still has 30 s to go.
  EXPECT_EQ(1, RunProcessAndWait(sleeper, "30", "", SW_HIDE, "", -1, -1, -1, 0, nullptr));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Dropping the folder prefix leaves the image name.
  const int pid = FindProcessByName(sleeper.substr(m_dir.size()), /*partial=*/false);
  ASSERT_NE(0, pid) << "the program must still run";
  // The child is still running, so TearDown has to end it.
  m_children.push_back(pid);
}

TEST_F(ProcessUtilTest, CancelEventEndsTheWait) {
  // The cancel is signalled from another thread after 100 ms, and it alone can end this wait,
  // which has no time limit.
  platform::Event cancel(/*manualReset=*/true);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Set();
  });
  const std::string sleeper = UniqueSleep("cancel");
  const auto start = Clock::now();
  EXPECT_EQ(-1, RunProcessAndWait(sleeper, "30", "", SW_HIDE, "", -1, -1, -1, platform::kInfinite,
                                  &cancel));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  setter.join();
  // 0 shows that the sleeper is gone from the process table by the time the call returns.
  EXPECT_EQ(0, FindProcessByName(sleeper.substr(m_dir.size()), /*partial=*/false))
      << "killed and reaped";
}

TEST_F(ProcessUtilTest, StandardOutputAndWorkingDirectory) {
  std::FILE* out = std::fopen((m_dir + "out.txt").c_str(), "wb");
  ASSERT_NE(nullptr, out);
  const int fd = fileno(out);
  // pwd, run in m_dir, writes its working directory to the file behind fd.
  EXPECT_EQ(1, RunProcessAndWait("/bin/pwd", "", "", SW_SHOW, m_dir, -1, fd, -1, 10000, nullptr));
  // /proc/self/fd is where Linux lists open descriptors, so its entry is gone once the call has
  // closed fd.
  EXPECT_FALSE(fs::exists("/proc/self/fd/" + std::to_string(fd)))
      << "the output descriptor is closed";
  std::fclose(out);  // only frees the stream now
  // The expected path is canonical, with symbolic links resolved.
  EXPECT_EQ(fs::canonical(m_dir).string() + "\n", ReadFile("out.txt"));
}

TEST_F(ProcessUtilTest, RunProcessStartsWithoutWaiting) {
  const std::string sleeper = UniqueSleep("run");
  ProcessInfo info;
  // The quotes around the program path must be accepted.
  EXPECT_TRUE(RunProcess("\"" + sleeper + "\"", "30", "", SW_SHOW, "", &info));
  ASSERT_GT(info.nProcessId, 0);
  m_children.push_back(info.nProcessId);
  EXPECT_EQ(info.nProcessId, FindProcessByName(sleeper.substr(m_dir.size()), /*partial=*/false));

  // One-line script; RunProcess doesn't wait, so the loop below polls for its output up to 250 ×
  // 20 ms = 5 s.
  std::ofstream(m_dir + "job.cmd") << "echo done > " << m_dir << "done.txt";
  EXPECT_TRUE(RunProcess(m_dir + "job.cmd", "", "", SW_HIDE, "", nullptr));
  for (int i = 0; i < 250 && ReadFile("done.txt").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("done\n", ReadFile("done.txt"));
  // A program that does not exist makes RunProcess return false.
  EXPECT_FALSE(RunProcess(m_dir + "missing", "", "", SW_HIDE, "", nullptr));
}

TEST_F(ProcessUtilTest, FindProcessByName) {
  // The mixed-case stem makes the upper-cased name differ from the real one.
  const std::string sleeper = UniqueSleep("Find_Me_");
  ProcessInfo info;
  ASSERT_TRUE(RunProcess(sleeper, "30", "", SW_HIDE, "", &info));
  m_children.push_back(info.nProcessId);
  const std::string name = sleeper.substr(m_dir.size());
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Drops three characters at the front and two at the back: "FIND_ME_123" gives "D_ME_1".
  const std::string middle = upper.substr(3, upper.size() - 5);
  struct Case {
    const char* what;
    std::string name;
    bool partial;
    bool found;
  } cases[] = {
      {"exact", name, false, true},
      {"other case", upper, false, true},
      {"part without the flag", middle, false, false},
      {"part with the flag", middle, true, true},
      {"longer name with the flag", name + "x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.found ? info.nProcessId : 0, FindProcessByName(c.name, c.partial)) << c.what;
  }
}

TEST_F(ProcessUtilTest, ParentProcessIds) {
  const std::string sleeper = UniqueSleep("parent");
  ProcessInfo info;
  ASSERT_TRUE(RunProcess(sleeper, "30", "", SW_HIDE, "", &info));
  m_children.push_back(info.nProcessId);
  // A child started by RunProcess has the test process as its parent.
  EXPECT_EQ(platform::CurrentProcessId(), GetParentProcessId(info.nProcessId));
  EXPECT_EQ(platform::ParentProcessId(), GetParentProcessId(platform::CurrentProcessId()));
  // Ids with no process give 0.
  EXPECT_EQ(0, GetParentProcessId(0));
  EXPECT_EQ(0, GetParentProcessId(-1));
}

}  // namespace
