// A guard process that outlives a crash of the program that started it: the
// program file is started again (a fresh exec, so the guard inherits no
// threads, locks or library state, and no descriptor: every one of ours is
// close-on-exec), and the guard detaches itself from its starter at once, so
// that it is never the starter's child for long, never its zombie, and not in
// its process group or session.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts our own program file with `args` (after the program name; UTF-8 as
// the system takes them), standard input and output on /dev/null and our
// standard error, and waits (at most 5 s) until it has detached with
// DetachFromStarter. True when it has.
bool StartDetachedSelf(const std::vector<std::string>& args);

// In a process that StartDetachedSelf started: starts watching the starter
// (our parent, `starterPid`), ignores SIGTERM, SIGINT and SIGHUP from then
// on, and forks; the child that the starter waits for exits, and the caller
// goes on in a new session in the grandchild, which the system's reaper
// adopts. Then sleeps until the starter has ended and returns. False, at
// once and without forking, when `starterPid` is not our parent (the
// starter is already gone, or we were started by someone else): the caller
// decides without waiting.
bool DetachFromStarterAndWaitForItsEnd(int starterPid);

}  // namespace platform
