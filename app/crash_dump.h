// The proxy's crash-dump writer: a crash writes a dump into "Dumps/" beside
// the program file and ends the process (see platform/crash_handler.h for
// the dump's content and name).
#pragma once

#include "platform/crash_handler.h"

// 0 when installed; -1 when the unwinder can't be loaded, -2 when it lacks
// an entry point; -3 in a sanitizer build, whose own handler stays in place.
// `pszDumpDir` null: "Dumps/" beside the program; `pszMessage` null or empty:
// nothing is said after a dump.
inline int InstallCrashHandler(const char* pszDumpDir, const char* pszMessage) {
  return platform::InstallCrashHandler(pszDumpDir, pszMessage);
}
