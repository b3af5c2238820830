// The proxy program: one copy per user, the crash-dump writer, the log
// folder, the configuration and the relay engine, then the main window.
#pragma once

#include <string>

#include "config/install_layout.h"
#include "http_server/iocp_relay.h"

// The completion-port relay engine of the running program; null before
// start-up has made it, or when it couldn't be started.
extern CIocpRelay* g_pRelay;

// The name of the single-instance lock.
inline constexpr char kSingleInstanceName[] = "Tarnwick By TLVN";

// The exit status of a start that finds another copy running; a service
// manager can tell it from a failure and leave the start alone.
inline constexpr int kExitAlreadyRunning = 3;

// The exit status of a first start of a packaged installation whose
// defaults can't be copied into the user's configuration folder.
inline constexpr int kExitNoConfiguration = 4;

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
  // another copy running, kExitNoConfiguration after one that could not make
  // the user's configuration, else 0.
  int ExitInstance();

  // tarnwick --system: InitInstance runs the machine's service
  // (RunSystemService) instead, and ExitInstance gives its exit status.
  bool m_bSystemMode = false;

  // The ini file in force into `strIniFile`: beside the program (its path
  // with "ini" in place of an "exe" extension, else ".ini" appended) when
  // that file exists, else the user's own (FindInstallLayout), and the
  // layout it belongs to into *pLayout when given; a new temporary file for
  // the ANSI working copy into `strWorkIniFile`, which also becomes the
  // profile file. False, with nothing set, when the program's path can't be
  // had.
  static bool InitConfigPaths(std::string& strIniFile, std::string& strWorkIniFile,
                              CInstallLayout* pLayout = nullptr);

 private:
  int m_nExitCode = 0;
};
