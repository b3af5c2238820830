// The proxy as the machine's service (tarnwick --system): one proxy for
// every account, run by the service manager under its own account. It has
// no parent to watch and registers nothing on a desktop; it reads root's
// configuration, keeps its state (CA, logs, crash dumps) in its own folder,
// listens on the fixed port of [Service] Port on 127.0.0.1 and ::1, reloads
// on SIGHUP as the update command does and ends in order on SIGTERM.
#pragma once

// The exit status of a service whose port another socket holds: the service
// manager must not start it again and again (RestartPreventExitStatus).
inline constexpr int kExitPortInUse = 5;

// The exit status of a service whose ini file, or a file it names, can't be
// read at start: it fails closed rather than run with lists that let
// through what they were meant to stop.
inline constexpr int kExitConfigurationUnreadable = 6;

// Runs the service until SIGTERM, SIGINT or the proxy's own quit, then
// stops the server and the relay engine in order. The exit status: 0 after
// that end; kExitPortInUse or kExitConfigurationUnreadable, each after one
// line on standard error; 1, after one line, when the server can't listen
// for another reason. Call on the main thread with the termination signals
// blocked (platform::BlockTerminationSignals), before any other thread.
int RunSystemService();
