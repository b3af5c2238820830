// The crash-dump writer: when SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT
// reaches the process, a handler on an alternate stack writes a text dump
// into the dump folder and the process ends. The dump holds the signal, its
// code, the fault address, the crashing thread's id, the return addresses of
// that thread's stack and /proc/self/maps, from which the addresses can be
// symbolised later. The handler uses async-signal-safe calls only.
//
// Dump file name: dump folder + program file name + "." + local time as
// "%04d-%02d-%02d_%02d.%02d.%02d" + ".dmp", e.g.
// tarnwick.2014-06-26_09.05.03.dmp. The local time is the clock plus the UTC
// offset in force when the handler was installed (the time-zone functions
// are not safe in a signal handler).
#pragma once

namespace platform {

// InstallCrashHandler's results.
inline constexpr int kCrashHandlerInstalled = 0;
inline constexpr int kCrashHandlerNoLibrary = -1;  // the unwinder can't be loaded
inline constexpr int kCrashHandlerNoWriter = -2;   // the unwinder lacks an entry point
// A sanitizer build keeps the sanitizer's own handler: nothing is installed.
inline constexpr int kCrashHandlerStoodAside = -3;

// Loads and warms up the unwinder (libgcc_s) and installs the handler, on an
// alternate stack for the calling thread. `pszDumpDir` (ANSI, ending in "/")
// names the dump folder; null or empty takes "Dumps/" beside the program
// file, and only then is the program file name put into the dump name.
// `pszMessage` (ANSI, at most 4095 bytes kept), when not empty, is written to
// standard error after a dump was written. Call it once, before other
// threads start.
int InstallCrashHandler(const char* pszDumpDir, const char* pszMessage);

// What the handler was called with.
struct CrashInfo {
  int nSignal = 0;
  int nCode = 0;                        // si_code
  const void* pFaultAddress = nullptr;  // si_addr
};

// Writes the dump. 1 after a dump was written; 0 when the file could not be
// created ("创建MiniDump文件失败，错误代码：%d。" on standard error, with
// errno) or written ("生成MiniDump文件失败，错误代码：%d。"; the partial file
// stays). Async-signal-safe.
int WriteCrashDump(const CrashInfo& info);

}  // namespace platform
