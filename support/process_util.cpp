/*
 * Starts programs through the platform process layer and looks up processes in a snapshot of the
 * process table. Both start functions build one unquoted command line with CommandLine, pass the
 * working directory and any standard descriptors in StartOptions, and then either give the pid to
 * the caller or hand it to platform::ReapInBackground so that it is reaped when it ends. The name
 * and parent lookups each take a fresh snapshot per call and return the first entry that matches,
 * with 0 meaning nothing found or no snapshot.
 */
#include "support/process_util.h"

#include <vector>

#include "platform/process.h"

namespace {

char LowerAscii(char c) {
  // Only 'A' to 'Z' are mapped, so 'Q' becomes 'q' and every other byte, including non-ASCII ones,
  // is returned unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lowered(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

std::string CommandLine(const std::string& program, const std::string& arguments) {
  // Nothing is quoted: program "a b" with arguments "x" gives "a b x", and empty arguments give
  // the program alone, without a trailing blank.
  return arguments.empty() ? program : program + " " + arguments;
}

}  // namespace

bool RunProcess(const std::string& program, const std::string& arguments,
                const std::string& /*title*/, int /*showState*/, const std::string& workingDir,
                ProcessInfo* info) {
  platform::StartOptions options;
  options.workingDirectory = workingDir;
  const int pid = platform::StartProcess(CommandLine(program, arguments), options);
  // A negative pid is how StartProcess reports that nothing started.
  if (pid < 0) return false;
  if (info != nullptr) {
    info->nProcessId = pid;
  } else {
    // Without info nobody else holds the pid, so the background reaper must collect the child.
    platform::ReapInBackground(pid);
  }
  return true;
}

int RunProcessAndWait(const std::string& program, const std::string& arguments,
                      const std::string& /*title*/, int /*showState*/,
                      const std::string& workingDir, int stdinFd, int stdoutFd, int stderrFd,
                      uint32_t timeoutMs, platform::Event* cancel) {
  platform::StartOptions options;
  options.workingDirectory = workingDir;
  options.stdinFd = stdinFd;
  options.stdoutFd = stdoutFd;
  options.stderrFd = stderrFd;
  const int pid = platform::StartProcess(CommandLine(program, arguments), options);
  // Both descriptors are closed even when the start failed, so the caller must not close them
  // again; stderrFd is left open.
  platform::CloseFd(stdinFd);
  platform::CloseFd(stdoutFd);
  if (pid < 0) return 0;
  // A zero time-out means no wait at all: success is reported at once and the child is reaped in
  // the background.
  if (timeoutMs == 0) {
    platform::ReapInBackground(pid);
    return 1;
  }
  if (platform::WaitProcess(pid, timeoutMs, cancel) == platform::WaitResult::kExited) return 1;
  // Any other wait result, that is a time-out or a signalled cancel, ends with the process
  // terminated and -1.
  platform::TerminateProcess(pid);
  return -1;
}

int FindProcessByName(const std::string& imageName, bool partial) {
  std::vector<platform::ProcessEntry> processes;
  // A failed snapshot is indistinguishable from a name that is not found.
  if (!platform::SnapshotProcesses(&processes)) return 0;
  const std::string wanted = Lowered(imageName);
  for (const platform::ProcessEntry& process : processes) {
    const std::string name = Lowered(process.imageName);
    // With partial, "sleep" matches "mysleep42"; the first entry in snapshot order wins.
    if (partial ? name.find(wanted) != std::string::npos : name == wanted) return process.pid;
  }
  return 0;
}

int GetParentProcessId(int processId) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(&processes)) return 0;
  for (const platform::ProcessEntry& process : processes) {
    // Returns the parent of the first entry with that pid; an unknown id falls through to 0.
    if (process.pid == processId) return process.parentPid;
  }
  return 0;
}
