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

class CTarnwickApp {
 public:
  // Start-up, then the main window. False when the program should end at
  // once (another copy runs, or the window could not run); the main window
  // normally ends the process itself.
  bool InitInstance();
  // Stops the relay and frees the configuration when start-up made them.
  int ExitInstance();

  // The ini file beside the program (its path with "ini" in place of an
  // "exe" extension, else ".ini" appended) into `strIniFile`; a new temporary
  // file for the ANSI working copy into `strWorkIniFile`, which also becomes
  // the profile file. False, with nothing set, when the program's path can't
  // be had.
  static bool InitConfigPaths(std::string& strIniFile, std::string& strWorkIniFile);
};
