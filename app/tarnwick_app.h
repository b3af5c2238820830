// The proxy program: one copy per user, the crash-dump writer, the log
// folder, the configuration and the relay engine, then the main window.
#pragma once

#include <string>

#include "http_server/iocp_relay.h"

// The completion-port relay engine of the running program; null before
// start-up has made it, or when it couldn't be started.
extern CIocpRelay* g_pRelay;

// The name of the single-instance lock.
inline constexpr char kSingleInstanceName[] = "Tarnwick By TLVN";

// The exit status of a start that finds another copy running; a service
// manager can tell it from a failure and leave the start alone.
inline constexpr int kExitAlreadyRunning = 3;

class CTarnwickApp {
 public:
  // Start-up, then the main window. False when the program should end at
  // once (another copy runs, or the window could not run); the main window
  // normally ends the process itself. A copy that finds another running
  // says so in one line on standard error, with the other's port when it
  // answers.
  bool InitInstance();
  // Stops the relay and frees the configuration when start-up made them.
  // The program's exit status: kExitAlreadyRunning after a start that found
  // another copy running, else 0.
  int ExitInstance();

  // The ini file beside the program (its path with "ini" in place of an
  // "exe" extension, else ".ini" appended) into `strIniFile`; a new temporary
  // file for the ANSI working copy into `strWorkIniFile`, which also becomes
  // the profile file. False, with nothing set, when the program's path can't
  // be had.
  static bool InitConfigPaths(std::string& strIniFile, std::string& strWorkIniFile);

 private:
  int m_nExitCode = 0;
};
