#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartTerminationSignalWatcher(std::function<void(int signal)> onSignal) {
  try {
    std::thread([onSignal = std::move(onSignal)] {
      const sigset_t set = TerminationSet();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) onSignal(signal);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

ProcessWatch::~ProcessWatch() {
  if (m_hPidFd >= 0) close(m_hPidFd);
}

bool ProcessWatch::Open(int pid) {
  if (pid <= 0) return false;
  m_nPid = pid;
#ifdef SYS_pidfd_open
  m_hPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  return true;
}

bool ProcessWatch::HasEnded() const {
  if (m_nPid <= 0) return false;
  if (m_hPidFd >= 0) {
    // A pidfd becomes readable when its process exits, zombie or not.
    pollfd fd = {m_hPidFd, POLLIN, 0};
    const int n = poll(&fd, 1, 0);
    return n > 0;
  }
  std::ifstream stat("/proc/" + std::to_string(m_nPid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  // The state follows the command name, which is in parentheses and may hold
  // blanks and parentheses itself: look after the last ")".
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

void ProcessWatch::WaitForEnd() const {
  if (m_nPid <= 0) return;
  if (m_hPidFd >= 0) {
    for (;;) {
      pollfd fd = {m_hPidFd, POLLIN, 0};
      const int n = poll(&fd, 1, -1);
      if (n > 0 || (n < 0 && errno != EINTR)) return;
    }
  }
  // Without a pidfd /proc is looked at often enough for the callers' two
  // second bound.
  while (!HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace platform
