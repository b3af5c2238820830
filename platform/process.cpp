#include "platform/process.h"

#include "platform/fd_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ansi.h"
#include "platform/fs.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool EndsWithIgnoringAsciiCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         EqualsIgnoringAsciiCase(text.substr(text.size() - end.size()), end);
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A command file only needs to be readable (the shell runs it); a program
// must be executable.
bool IsRunnable(const std::string& path, bool commandFile) {
  return IsRegularFile(path) && access(path.c_str(), commandFile ? R_OK : X_OK) == 0;
}

// The program file for a command line's first argument (UTF-8), absolute, or
// empty when there is none; see StartProcess for the search order.
std::string FindProgram(const std::string& program) {
  const bool commandFile = EndsWithIgnoringAsciiCase(program, ".cmd");
  if (program.empty()) return std::string();
  if (program.find('/') != std::string::npos) {
    const std::string path = program[0] == '/' ? program : CurrentDirectory() + "/" + program;
    return IsRunnable(path, commandFile) ? path : std::string();
  }
  std::vector<std::string> folders;
  const std::string self = AnsiToUtf8String(ModulePath());
  if (!self.empty()) folders.push_back(self.substr(0, self.rfind('/')));
  folders.push_back(CurrentDirectory());
  const char* pathEnv = std::getenv("PATH");
  std::stringstream path(pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');)
    folders.push_back(folder.empty() ? "." : folder);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + program;
    if (IsRunnable(candidate, commandFile)) {
      return candidate[0] == '/' ? candidate : CurrentDirectory() + "/" + candidate;
    }
  }
  return std::string();
}

int OpenPidFd(int pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Takes the exit status of our child `pid` if it has ended; true when it was
// reaped now. A process that is not our child is never reaped here.
bool TryReap(int pid, int* exitCode, bool block) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return false;
  if (exitCode != nullptr) {
    *exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : 0;
  }
  return true;
}

// Milliseconds left until `deadline` as a poll time-out (-1: none).
int PollTimeout(bool infinite, Clock::time_point deadline) {
  if (infinite) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for `fd` (a pidfd) to become readable, that is, for its process to
// end. False when the time-out passed first.
bool PollPidFd(int fd, uint32_t ms) {
  const bool infinite = ms == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int rc = poll(&entry, 1, PollTimeout(infinite, deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && PollTimeout(infinite, deadline) == 0) return false;
  }
}

// For kernels without pidfd: look at the process every few milliseconds.
WaitResult PollByChecking(int pid, uint32_t ms, Event* cancel, int* exitCode) {
  const bool infinite = ms == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);
  for (;;) {
    if (TryReap(pid, exitCode, /*block=*/false)) return WaitResult::kExited;
    if (kill(pid, 0) != 0 && errno == ESRCH) return WaitResult::kExited;
    if (cancel != nullptr && cancel->IsSet()) return WaitResult::kCancelled;
    if (PollTimeout(infinite, deadline) == 0) return WaitResult::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

// The image name of process `pid` in UTF-8, empty when it can't be read.
std::string ImageNameOf(const std::string& procDir) {
  char target[PATH_MAX];
  const ssize_t n = readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    // A program file that was replaced or removed while running (an update
    // does that) is shown with this mark; the name is still the program's.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        !IsRegularFile(path)) {
      path.resize(path.size() - deleted.size());
    }
    return path.substr(path.rfind('/') + 1);
  }
  std::string comm;
  if (!ReadWholeFile(procDir + "/comm", &comm)) return std::string();
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return args;
  // The program name knows no escapes: a quoted name runs to the next quote,
  // an unquoted one to the next blank.
  std::string program;
  if (line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    const size_t end = close == std::string_view::npos ? line.size() : close;
    program.assign(line.substr(i + 1, end - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the next round.
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

int StartProcess(const std::string& commandLine, const StartOptions& options) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty()) return -1;
  for (std::string& arg : args) arg = AnsiToUtf8String(arg);
  const std::string program = FindProgram(args[0]);
  if (program.empty()) return -1;
  std::string file = program;
  if (EndsWithIgnoringAsciiCase(program, ".cmd")) {
    file = "/bin/sh";
    args.insert(args.begin(), file);
    args[1] = program;
  }
  return SpawnProgram(file, std::move(args), options);
}

int SpawnProgram(const std::string& file, std::vector<std::string> args,
                 const StartOptions& options) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsGuard(
      &actions, posix_spawn_file_actions_destroy);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attrGuard(
      &attr, posix_spawnattr_destroy);

  const int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0 && posix_spawn_file_actions_adddup2(&actions, fds[target], target) != 0)
      return -1;
  }
  const std::string dir = AnsiToUtf8String(options.workingDirectory);
  if (!dir.empty() && posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) != 0) return -1;
  // A program should not inherit what we did with signals (the proxy ignores
  // SIGPIPE, for one; the threads block the termination signals).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ) != 0) return -1;
  return pid;
}

WaitResult WaitProcess(int pid, uint32_t ms, Event* cancel, int* exitCode) {
  if (pid <= 0) return WaitResult::kFailed;
  Fd pidFd(OpenPidFd(pid));
  if (pidFd.get() < 0) {
    if (errno == ENOSYS) return PollByChecking(pid, ms, cancel, exitCode);
    return WaitResult::kFailed;
  }
  bool ended;
  if (cancel == nullptr) {
    ended = PollPidFd(pidFd.get(), ms);
  } else {
    // An Event can't be polled, so a watcher thread turns the end of the
    // process into one; an eventfd tells the watcher to give up.
    Fd stopFd(eventfd(0, EFD_CLOEXEC));
    if (stopFd.get() < 0) return WaitResult::kFailed;
    Event exited(/*manualReset=*/true);
    std::thread watcher([&] {
      pollfd entries[2] = {{pidFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      for (;;) {
        const int rc = poll(entries, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) exited.Set();
        return;
      }
    });
    const int which = WaitAny({&exited, cancel}, ms);
    const uint64_t one = 1;
    if (write(stopFd.get(), &one, sizeof one) < 0) {
      // The watcher then ends with the process; nothing better to do.
    }
    watcher.join();
    if (which == 1) return WaitResult::kCancelled;
    ended = which == 0;
  }
  if (!ended) return WaitResult::kTimedOut;
  TryReap(pid, exitCode, /*block=*/false);
  return WaitResult::kExited;
}

bool TerminateProcess(int pid) {
  if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
  if (!TryReap(pid, nullptr, /*block=*/true) && errno == ECHILD) WaitProcess(pid, kInfinite);
  return true;
}

void ReapInBackground(int pid) {
  if (pid <= 0) return;
  std::thread([pid] { TryReap(pid, nullptr, /*block=*/true); }).detach();
}

bool RunProgram(const std::string& file, std::vector<std::string> args, uint32_t ms,
                ProgramRun* run) {
  *run = ProgramRun();
  int outPipe[2];
  int errPipe[2];
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0 || pipe2(outPipe, O_CLOEXEC) != 0) return false;
  Fd outRead(outPipe[0]);
  Fd outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);
  StartOptions options;
  options.stdinFd = devNull.get();
  options.stdoutFd = outWrite.get();
  options.stderrFd = errWrite.get();
  const int pid = SpawnProgram(file, std::move(args), options);
  if (pid < 0) return false;
  // Only the program holds the writing ends now, so each pipe reports its
  // end once the program (and anything it left running on them) is done.
  outWrite.Close();
  errWrite.Close();

  const bool infinite = ms == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);
  pollfd entries[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run->out, &run->err};
  bool inTime = true;
  while (entries[0].fd >= 0 || entries[1].fd >= 0) {
    const int timeout = PollTimeout(infinite, deadline);
    const int rc = poll(entries, 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (rc == 0 && timeout == 0)) {
      inTime = false;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        entries[i].fd = -1;  // poll skips it from now on
      }
    }
  }
  int exitCode = -1;
  const uint32_t left = infinite ? kInfinite : static_cast<uint32_t>(PollTimeout(false, deadline));
  if (inTime && WaitProcess(pid, left, nullptr, &exitCode) == WaitResult::kExited) {
    run->exitCode = exitCode;
    return true;
  }
  TerminateProcess(pid);
  return false;
}

std::string FindOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* pathEnv = std::getenv("PATH");
  std::stringstream path(pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    // An empty entry means the current folder, which is not searched here.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (IsRunnable(candidate, /*commandFile=*/false)) return candidate;
  }
  return std::string();
}

bool ListProcessIds(std::vector<int>* pids) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return false;
  pids->clear();
  while (const dirent* entry = readdir(proc.get())) {
    // Only the folders named by a pid: digits, no leading zero.
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name < '1' || *entry->d_name > '9' || *end != '\0' || pid > INT_MAX) continue;
    pids->push_back(static_cast<int>(pid));
  }
  return true;
}

bool SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  processes->clear();
  std::vector<int> pids;
  if (!ListProcessIds(&pids)) return false;
  for (const int pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat;
    // The process may have ended since the folder was listed.
    if (!ReadWholeFile(dir + "/stat", &stat)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
    // the fields are counted from the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int parentPid = 0;
    if (!(fields >> state >> parentPid)) continue;
    processes->push_back(ProcessEntry{pid, parentPid, Utf8ToAnsiString(ImageNameOf(dir))});
  }
  return true;
}

bool KillProcess(int pid) {
  return pid > 0 && kill(pid, SIGKILL) == 0;
}

int KillProcessesByImageName(const std::string& imageName) {
  std::vector<ProcessEntry> processes;
  // An empty name would match every process whose name can't be read.
  if (imageName.empty() || !SnapshotProcesses(&processes)) return 0;
  const int self = getpid();
  int killed = 0;
  for (const ProcessEntry& process : processes) {
    if (process.pid != self && EqualsIgnoringAsciiCase(process.imageName, imageName) &&
        KillProcess(process.pid)) {
      ++killed;
    }
  }
  return killed;
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

int CurrentProcessId() {
  return getpid();
}

int ParentProcessId() {
  return getppid();
}

}  // namespace platform
