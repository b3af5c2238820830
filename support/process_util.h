// Starting, waiting for and finding processes. Command lines and image names
// are ANSI. All functions are safe on any thread. Each says what its result
// is when nothing could be started or found (false, 0).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync.h"

// Show states of a started program's window. Programs here have no windows:
// the value is accepted and has no effect.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// What RunProcess tells about the process it started.
struct ProcessInfo {
  int nProcessId = 0;
};

// Starts `program` with the command line: the program, then a blank and
// `arguments` when they are not empty, nothing quoted (a program path with
// blanks needs its own quotes). The line is cut into arguments by the
// Windows rules; `title` and `showState` have no effect; `workingDir` empty
// means ours. Does not wait. True when the process started; its id then goes
// to *info when given. With *info the caller must see the process to its end
// (platform::WaitProcess or platform::TerminateProcess); without it, it is
// reaped when it ends.
bool RunProcess(const std::string& program, const std::string& arguments, const std::string& title,
                int showState, const std::string& workingDir, ProcessInfo* info = nullptr);

// Starts the program as RunProcess does, with the descriptors `stdinFd`,
// `stdoutFd` and `stderrFd` (-1: none) as its standard input, output and
// error; `stdinFd` and `stdoutFd` are closed after the start attempt
// whether it succeeded or not (`stderrFd` stays the caller's). Returns 0
// when the program could not be started. With `timeoutMs` 0 returns 1 at
// once; otherwise waits up to `timeoutMs` (platform::kInfinite: no limit)
// for the process to end, or for `cancel` (may be null) to be signalled,
// whichever comes first: 1 when the process ended, -1 when the time ran out
// or `cancel` fired, the process then being killed and waited for.
int RunProcessAndWait(const std::string& program, const std::string& arguments,
                      const std::string& title, int showState, const std::string& workingDir,
                      int stdinFd, int stdoutFd, int stderrFd, uint32_t timeoutMs,
                      platform::Event* cancel);

// The id of the first running process whose image name (the program file's
// name, without folder) equals `imageName` without regard to ASCII case, or,
// with `partial`, contains it; 0 when there is none.
int FindProcessByName(const std::string& imageName, bool partial);

// The parent of process `processId`; 0 when there is no such process.
int GetParentProcessId(int processId);
