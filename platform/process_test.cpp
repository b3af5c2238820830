/*
 * Runs the process layer against real programs: the Windows-style splitter on a table of lines,
 * then starting, waiting, cancelling, terminating, listing and killing children, running a program
 * to collect its output, and searching PATH. The ProcessTest fixture gives each test a fresh
 * temporary folder and, in TearDown, kills and reaps every child started through Start, so a
 * failed assertion leaves no process behind. A test that reaps a child itself calls Forget first,
 * so that TearDown does not signal a pid that is no longer ours.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/fs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(SplitCommandLineTest, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"\"/opt/my prog\" x", {"/opt/my prog", "x"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog \"a\\\\\"", {"prog", "a\\"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"\"\"\"", {"prog", "\""}},
      // The program name knows no escapes.
      {"C:\\dir\\prog.exe x", {"C:\\dir\\prog.exe", "x"}},
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      // The updater's hand-over line.
      {"\"/tmp/om_x\" \"/opt/o/source/pkg.7z\" \"/opt/o\"",
       {"/tmp/om_x", "/opt/o/source/pkg.7z", "/opt/o"}},
  };
  // Whole vectors are compared, so an extra or missing empty argument fails too. Worked case: the
  // line prog a\\"b c" has two backslashes before a quote, which give one backslash and let the
  // quote open a quoted part, so the argument is a\b c.
  for (const Case& c : cases) EXPECT_EQ(c.args, SplitCommandLine(c.line)) << "line: " << c.line;
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "process_test_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own writable buffer
    // is passed; pattern then names the created folder.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern + "/";
  }
  void TearDown() override {
    // SIGKILL can't be caught, so the blocking waitpid returns; without it the child would stay a
    // zombie.
    for (int pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(m_dir);
  }

  // Starts `line` and remembers the child so that it ends with the test.
  int Start(const std::string& line, const StartOptions& options = StartOptions()) {
    const int pid = StartProcess(line, options);
    if (pid > 0) m_children.push_back(pid);
    return pid;
  }
  void Forget(int pid) { std::erase(m_children, pid); }

  // A copy of /bin/sleep under a name no other process has.
  std::string UniqueSleep(const std::string& stem) {
    std::random_device random;
    // A random suffix of up to nine digits keeps the image name unique, so the kill-by-name tests
    // touch no other process.
    const std::string path = m_dir + stem + std::to_string(random() % 1000000000);
    fs::copy_file("/bin/sleep", path);
    return path;
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(m_dir + name, std::ios::binary);
    // A missing file gives an empty string: the failed stream yields an empty iterator range.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string m_dir;
  std::vector<int> m_children;
};

TEST_F(ProcessTest, ExitCodeOfAChild) {
  const int pid = Start("/bin/sh -c \"exit 3\"");
  ASSERT_GT(pid, 0);
  int exitCode = -1;
  EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 10000, nullptr, &exitCode));
  EXPECT_EQ(3, exitCode);
  // The wait above reaped the child, so it is dropped before TearDown; the next wait finds no
  // process to watch.
  Forget(pid);
  EXPECT_EQ(WaitResult::kFailed, WaitProcess(pid, 0)) << "a reaped child is gone";
}

TEST_F(ProcessTest, StartFailures) {
  EXPECT_EQ(-1, StartProcess("", StartOptions()));
  EXPECT_EQ(-1, StartProcess(m_dir + "missing", StartOptions()));
  EXPECT_EQ(-1, StartProcess("no-such-program-anywhere-7f3a", StartOptions()));
  std::ofstream(m_dir + "not-executable") << "#!/bin/sh\n";
  // Not a .cmd file, so the execute bit is needed and the shebang alone doesn't help.
  EXPECT_EQ(-1, StartProcess(m_dir + "not-executable", StartOptions()));
  StartOptions badDir;
  badDir.workingDirectory = m_dir + "missing/";
  // The chdir happens inside posix_spawn, whose failure turns into -1.
  EXPECT_EQ(-1, StartProcess("/bin/true", badDir));
}

TEST_F(ProcessTest, CommandFileRunsWithTheShellInItsWorkingDirectory) {
  // Not executable: the shell reads it. Arguments arrive as $1, $2.
  std::ofstream(m_dir + "job.cmd") << "printf '%s|%s' \"$1\" \"$2\" > out.txt";
  fs::create_directory(m_dir + "work");
  StartOptions options;
  options.workingDirectory = m_dir + "work";
  // The .cmd file becomes an argument of /bin/sh, so "a b" and c arrive as $1 and $2; out.txt is
  // relative and so lands in the working directory.
  const int pid = Start("\"" + m_dir + "job.cmd\" \"a b\" c", options);
  ASSERT_GT(pid, 0);
  int exitCode = -1;
  EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 10000, nullptr, &exitCode));
  EXPECT_EQ(0, exitCode);
  EXPECT_EQ("a b|c", ReadFile("work/out.txt"));
}

TEST_F(ProcessTest, ProgramWithoutFolderIsFoundInTheCurrentFolder) {
  std::ofstream(m_dir + "here.cmd") << "echo found > found.txt";
  const fs::path saved = fs::current_path();
  fs::current_path(m_dir);
  const int pid = Start("here.cmd");
  // The current folder is restored right after the start: the program was already found, and the
  // child keeps the folder it started in, where found.txt is written.
  fs::current_path(saved);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 10000));
  EXPECT_EQ("found\n", ReadFile("found.txt"));
}

TEST_F(ProcessTest, StandardDescriptors) {
  int in[2], out[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  StartOptions options;
  options.stdinFd = in[0];
  options.stdoutFd = out[1];
  const int pid = Start("/bin/sh -c \"tr a-z A-Z\"", options);
  close(in[0]);
  close(out[1]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(5, write(in[1], "hello", 5));
  // tr buffers its output to a pipe, so nothing arrives until this close gives it end of input;
  // the parent also closed its copies of the child's ends above, so the child alone holds them.
  close(in[1]);
  char buffer[16] = {};
  EXPECT_EQ(5, read(out[0], buffer, sizeof buffer));
  close(out[0]);
  EXPECT_STREQ("HELLO", buffer);
  EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 10000));
}

TEST_F(ProcessTest, TimeOutThenTerminate) {
  const int pid = Start("/bin/sleep 30");
  ASSERT_GT(pid, 0);
  const auto start = Clock::now();
  EXPECT_EQ(WaitResult::kTimedOut, WaitProcess(pid, 200));
  // A zero time-out checks once and still reports the running sleep.
  EXPECT_EQ(WaitResult::kTimedOut, WaitProcess(pid, 0));
  EXPECT_TRUE(TerminateProcess(pid));
  Forget(pid);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(0, kill(pid, 0)) << "terminated and reaped";
  // The child is reaped, so kill fails and TerminateProcess returns false.
  EXPECT_FALSE(TerminateProcess(pid));
}

TEST_F(ProcessTest, CancelEvent) {
  Event cancel(/*manualReset=*/true);
  const int pid = Start("/bin/sleep 30");
  ASSERT_GT(pid, 0);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Set();
  });
  const auto start = Clock::now();
  EXPECT_EQ(WaitResult::kCancelled, WaitProcess(pid, kInfinite, &cancel));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  setter.join();
  // A manual-reset event stays set, so the second wait returns at once.
  EXPECT_EQ(WaitResult::kCancelled, WaitProcess(pid, 10000, &cancel)) << "already set";

  Event never(/*manualReset=*/true);
  EXPECT_EQ(WaitResult::kTimedOut, WaitProcess(pid, 100, &never));

  const int quick = Start("/bin/sh -c \"exit 7\"");
  ASSERT_GT(quick, 0);
  int exitCode = -1;
  // A cancel event that is never set takes the watcher-thread path; the exit status still comes
  // through.
  EXPECT_EQ(WaitResult::kExited, WaitProcess(quick, 10000, &never, &exitCode));
  EXPECT_EQ(7, exitCode);
  Forget(quick);
}

TEST_F(ProcessTest, SnapshotKnowsUsAndOurChildren) {
  const std::string sleeper = UniqueSleep("snap");
  const int pid = Start(sleeper + " 30");
  ASSERT_GT(pid, 0);
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(SnapshotProcesses(&processes));
  bool sawSelf = false, sawChild = false;
  for (const ProcessEntry& p : processes) {
    if (p.pid == CurrentProcessId()) {
      sawSelf = true;
      EXPECT_EQ(ParentProcessId(), p.parentPid);
      // Expects the test program's file to be named platform_tests.
      EXPECT_EQ("platform_tests", p.imageName);
    }
    if (p.pid == pid) {
      sawChild = true;
      EXPECT_EQ(CurrentProcessId(), p.parentPid);
      // The image name is the copy's file name, that is the path without the folder.
      EXPECT_EQ(sleeper.substr(m_dir.size()), p.imageName);
    }
  }
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sawChild);

  std::vector<int> pids;
  ASSERT_TRUE(ListProcessIds(&pids));
  EXPECT_NE(std::find(pids.begin(), pids.end(), CurrentProcessId()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
}

TEST_F(ProcessTest, KillByImageNameKillsOnlyThatName) {
  const std::string target = UniqueSleep("Kill_Me_");
  const std::string bystander = UniqueSleep("Kill_Me_Not_");
  const int victim = Start(target + " 30");
  const int other = Start(bystander + " 30");
  ASSERT_GT(victim, 0);
  ASSERT_GT(other, 0);
  // The program file of a running process may be replaced or removed (an
  // update does that); its image name stays.
  fs::remove(target);
  std::string name = target.substr(m_dir.size());
  // Upper-casing the name checks that the match ignores ASCII case.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(1, KillProcessesByImageName(name));
  int exitCode = -1;
  EXPECT_EQ(WaitResult::kExited, WaitProcess(victim, 10000, nullptr, &exitCode));
  EXPECT_EQ(128 + SIGKILL, exitCode);
  Forget(victim);
  // The bystander's name starts with the victim's, so this shows whole names are compared.
  EXPECT_EQ(WaitResult::kTimedOut, WaitProcess(other, 0)) << "a similar name must survive";
  // An empty name is refused before any snapshot is taken.
  EXPECT_EQ(0, KillProcessesByImageName(""));
  EXPECT_EQ(0, KillProcessesByImageName(name)) << "nothing left of that name";
}

// Runs in a copy of this program started by KillByImageNameSparesTheCaller.
TEST(ProcessChild, KillsOwnImageName) {
  if (std::getenv("OMBREL_PROCESS_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  const std::string self = ModulePath();
  // The caller is never signalled and the copy's name is unique, so nothing may be killed.
  EXPECT_EQ(0, KillProcessesByImageName(self.substr(self.rfind('/') + 1)));
}

TEST_F(ProcessTest, KillByImageNameSparesTheCaller) {
  std::random_device random;
  const std::string copy = m_dir + "self_" + std::to_string(random() % 1000000000);
  ASSERT_TRUE(CopyFile(ModulePath(), copy));
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  StartOptions options;
  options.stdoutFd = devNull;
  // The variable is set only around the start: the child gets our environment at spawn, and its
  // ProcessChild test skips without it.
  setenv("OMBREL_PROCESS_TEST_CHILD", "1", 1);
  // The filter runs only ProcessChild in the copy; its gtest output goes to /dev/null, and exit
  // status 0 means its expectation held.
  const int pid = Start(copy + " --gtest_filter=ProcessChild.*", options);
  unsetenv("OMBREL_PROCESS_TEST_CHILD");
  close(devNull);
  ASSERT_GT(pid, 0);
  int exitCode = -1;
  EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 60000, nullptr, &exitCode));
  EXPECT_EQ(0, exitCode) << "the child killed itself or found another of its name";
  Forget(pid);
}

TEST_F(ProcessTest, ReapInBackgroundLeavesNoZombie) {
  // StartProcess directly rather than Start, so TearDown never touches this pid.
  const int pid = StartProcess("/bin/true", StartOptions());
  ASSERT_GT(pid, 0);
  ReapInBackground(pid);
  bool gone = false;
  // Up to 500 checks 20 ms apart, about ten seconds; kill(pid, 0) only fails once the zombie has
  // been reaped.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(pid, 0) != 0;  // a zombie still answers
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Both streams at once, each past a pipe's buffer: a reader that drained one
// to its end before the other would leave the program blocked on a write.
TEST_F(ProcessTest, RunProgramCollectsBothStreamsAndTheExitStatus) {
  ProgramRun run;
  // cat reads standard input, which is /dev/null, so it ends at once; had it been ours, the run
  // could block.
  ASSERT_TRUE(RunProgram("/bin/sh",
                         {"sh", "-c",
                          "head -c 200000 /dev/zero | tr '\\0' o; head -c 150000 /dev/zero | "
                          "tr '\\0' e >&2; cat; exit 5"},
                         20000, &run));
  EXPECT_EQ(5, run.exitCode);
  EXPECT_EQ(std::string(200000, 'o'), run.out) << "and standard input is empty, not ours";
  EXPECT_EQ(std::string(150000, 'e'), run.err);

  // The shell signals itself, so the status is 128 + SIGTERM.
  ASSERT_TRUE(RunProgram("/bin/sh", {"sh", "-c", "kill -TERM $$"}, 20000, &run));
  EXPECT_EQ(128 + SIGTERM, run.exitCode);
}

TEST_F(ProcessTest, RunProgramFailures) {
  ProgramRun run;
  // RunProgram resets *run first, so the stale output must disappear even though nothing starts.
  run.out = "stale";
  EXPECT_FALSE(RunProgram(m_dir + "missing", {"missing"}, 20000, &run));
  EXPECT_EQ(-1, run.exitCode);
  EXPECT_EQ("", run.out);

  // The shell becomes the sleep, which is killed when the time is up.
  EXPECT_FALSE(RunProgram("/bin/sh", {"sh", "-c", "echo started; exec sleep 30"}, 300, &run));
  EXPECT_EQ(-1, run.exitCode);
  EXPECT_EQ("started\n", run.out) << "what came before the time-out is kept";
}

TEST_F(ProcessTest, FindOnPathSearchesOnlyPath) {
  fs::create_directories(m_dir + "a");
  fs::create_directories(m_dir + "b");
  std::ofstream(m_dir + "a/tool") << "#!/bin/sh\n";  // not executable: passed over
  std::ofstream(m_dir + "b/tool") << "#!/bin/sh\n";
  fs::permissions(m_dir + "b/tool", fs::perms::owner_all);
  std::ofstream(m_dir + "here") << "#!/bin/sh\n";
  fs::permissions(m_dir + "here", fs::perms::owner_all);
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  // The leading empty entry is skipped by FindOnPath, and a/tool lacks the execute bit, so only
  // b/tool qualifies; here sits in the current folder but is never found.
  setenv("PATH", (":" + m_dir + "a:" + m_dir + "b").c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(m_dir);
  EXPECT_EQ(m_dir + "b/tool", FindOnPath("tool"));
  EXPECT_EQ("", FindOnPath("here")) << "the current folder is not searched";
  // A name holding "/" is refused outright.
  EXPECT_EQ("", FindOnPath("b/tool"));
  EXPECT_EQ("", FindOnPath(""));
  fs::current_path(cwd);
  setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace platform
