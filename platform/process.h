// Processes for the layers above: starting a program from a Windows-style
// command line, waiting for it, ending it, and finding processes by the name
// of the program file they run. Offers the subset of the Windows process
// behaviour that the programs use: no show states, no handles (a process is
// its pid), no exit codes of processes that are not our children. Results: a
// start gives the pid or -1, a wait its WaitResult, a kill of many the count;
// every other function that can fail returns true on success and says what
// its outputs hold after a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"

namespace platform {

// Cuts a command line into arguments by the Windows rules: blanks and tabs
// separate arguments outside double quotes; a double quote starts or ends a
// quoted part and is dropped; inside a quoted part a doubled quote ("") is
// one literal quote; 2n backslashes before a quote give n backslashes and the
// quote acts as above, 2n+1 give n backslashes and a literal quote;
// backslashes before anything else are themselves.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

struct StartOptions {
  // Folder the program starts in (ANSI); empty: ours.
  std::string workingDirectory;
  // Descriptors that become the program's standard input, output and error;
  // -1 leaves ours.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the program that the command line's first argument names, with the
// other arguments, our environment and no shell; does not wait. A name
// without "/" is looked for in the folder of our own program file, then in
// the current folder, then along PATH; a relative path is taken from the
// current folder (not from the working directory). A program file whose name
// ends in ".cmd" is run with /bin/sh. The command line is ANSI. Returns the
// pid, or -1 when the program could not be started. The child must be
// waited for (WaitProcess, TerminateProcess) or handed to ReapInBackground.
int StartProcess(const std::string& commandLine, const StartOptions& options);

// Starts the program file `file` (UTF-8, a path: nothing is searched) with
// the arguments `args` (UTF-8, the first the name the program sees itself
// under), our environment, and the descriptors and working folder of
// `options`. The program starts with every signal at its default action and
// none blocked, whatever we changed for ourselves. Does not wait. Returns the
// pid, or -1 when the program could not be started; the child must be seen
// to its end as StartProcess's.
int SpawnProgram(const std::string& file, std::vector<std::string> args,
                 const StartOptions& options);

// What a program run to its end wrote and how it ended.
struct ProgramRun {
  int exitCode = -1;  // its exit status, or 128 + signal
  std::string out;    // its standard output, bytes as written
  std::string err;    // its standard error
};

// Runs the program file `file` as SpawnProgram does, with standard input
// from /dev/null and standard output and error each into a pipe of ours, and
// waits up to `ms` milliseconds for it to end, collecting both. True when it
// ended, whatever its exit status (in run->exitCode). False when it could
// not be started (run->exitCode -1, nothing collected) or did not end in
// time: it is killed then, and *run holds what it wrote until then with
// exitCode -1.
bool RunProgram(const std::string& file, std::vector<std::string> args, uint32_t ms,
                ProgramRun* run);

// The program file `name` (UTF-8, without "/") in the first folder of PATH
// that holds it as an executable regular file, as a path from that folder
// (absolute when PATH's folder is); empty when none does or `name` holds a
// "/". Unlike StartProcess, neither our own folder nor the current one is
// searched: a system tool is wanted.
std::string FindOnPath(const std::string& name);

enum class WaitResult { kExited, kTimedOut, kCancelled, kFailed };

// Waits up to `ms` milliseconds (kInfinite: no limit) for process `pid` to
// end, and for `cancel`, when given, to be signalled. A child that ended is
// reaped, and its exit status (or 128 + signal) goes to `exitCode` when
// given; for a process that is not our child `exitCode` is left alone.
// kFailed when the process can't be watched (it does not exist).
WaitResult WaitProcess(int pid, uint32_t ms, Event* cancel = nullptr, int* exitCode = nullptr);

// Kills our child `pid` (SIGKILL) and waits until it has ended and is reaped.
bool TerminateProcess(int pid);

// Reaps our child `pid` on a thread of its own once it ends, for children
// nobody waits for.
void ReapInBackground(int pid);

struct ProcessEntry {
  int pid;
  int parentPid;
  // File name of the program file the process runs, without folder, in ANSI;
  // the short name the kernel keeps (/proc/PID/comm) when the program file
  // can't be read (another user's process, a kernel thread).
  std::string imageName;
};

// The pids of all processes now running, in /proc order. False, *pids
// unchanged, when /proc can't be read.
bool ListProcessIds(std::vector<int>* pids);

// All processes now running, in /proc order. False, *processes empty, when
// /proc can't be read.
bool SnapshotProcesses(std::vector<ProcessEntry>* processes);

// SIGKILL to `pid`. True when the signal was sent.
bool KillProcess(int pid);

// SIGKILL to every process whose image name equals `imageName` without
// regard to ASCII case, never to the calling process. Returns how many were
// signalled.
int KillProcessesByImageName(const std::string& imageName);

// Closes a descriptor handed over by a caller (-1: nothing to close).
void CloseFd(int fd);

int CurrentProcessId();
int ParentProcessId();

}  // namespace platform
