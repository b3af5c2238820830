#include "platform/exit_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <thread>

#include "platform/fd_util.h"
#include "platform/process.h"
#include "platform/process_watch.h"

namespace platform {

namespace {

constexpr int kDetachWaitMs = 5000;

}  // namespace

bool StartDetachedSelf(const std::vector<std::string>& args) {
  // Named by its real path, so the guard shows under the program's name;
  // the link itself still works for a program file replaced meanwhile.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string program = length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
  // A program file that an update replaced reads as "<path> (deleted)".
  if (program.empty() || access(program.c_str(), X_OK) != 0) program = "/proc/self/exe";
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());

  Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return false;
  StartOptions options;
  options.stdinFd = devNull.get();
  options.stdoutFd = devNull.get();
  // The guard starts from a clean signal state, whatever the starter blocks
  // or ignores, as every spawned program does.
  const int pid = SpawnProgram(program, std::move(all), options);
  if (pid < 0) return false;

  // The child exits as soon as its own child, the guard, holds its watch
  // on us; reaping it here leaves no zombie behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDetachWaitMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool DetachFromStarterAndWaitForItsEnd(int starterPid) {
  // Whatever the starter's own starter let it inherit (its descriptors are
  // all close-on-exec) must not be held open by us for the starter's life.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  ProcessWatch starter;
  if (starterPid <= 0 || !starter.Open(starterPid)) return false;
  // Opened first, checked after: while it is still our parent the pid is
  // the starter's, so the watch is on the right process.
  if (getppid() != starterPid) return false;
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child > 0) _exit(0);
  setsid();
  starter.WaitForEnd();
  return true;
}

}  // namespace platform
