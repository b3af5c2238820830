#include "platform/crash_handler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ansi.h"
#include "platform/fd_util.h"
#include "platform/fs.h"

namespace platform {

namespace {

using BacktraceFn = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);
using GetIpFn = _Unwind_Ptr (*)(_Unwind_Context*);

// Written by InstallCrashHandler before other threads exist, only read after.
BacktraceFn g_backtrace = nullptr;
GetIpFn g_getIp = nullptr;
char g_szDumpDir[4096] = {};      // UTF-8, ends in "/"
char g_szProgramName[1024] = {};  // UTF-8, empty unless the default folder is used
char g_szMessage[4096] = {};      // UTF-8
long g_nUtcOffset = 0;            // seconds east of UTC at installation
std::atomic<int> g_nCrashing{0};  // the first crashing thread writes; later ones wait
constexpr size_t kMaxFrames = 128;
[[maybe_unused]] alignas(16) char g_altStack[64 * 1024];

[[maybe_unused]] const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Fixed-size text built without allocation, for the signal handler.
class Text {
 public:
  void Add(const char* s) {
    while (*s != '\0' && m_n + 1 < sizeof(m_buf)) m_buf[m_n++] = *s++;
    m_buf[m_n] = '\0';
  }
  void AddDec(long long v, int width = 0) {
    char tmp[24];
    size_t n = 0;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && n < sizeof(tmp));
    while (n < static_cast<size_t>(width) && n < sizeof(tmp)) tmp[n++] = '0';
    if (neg) AddChar('-');
    for (size_t i = n; i > 0; --i) AddChar(tmp[i - 1]);
  }
  void AddHex(uintptr_t v) {
    Add("0x");
    for (int shift = static_cast<int>(sizeof(v) * 8) - 4; shift >= 0; shift -= 4) {
      AddChar("0123456789abcdef"[(v >> shift) & 0xF]);
    }
  }
  void AddChar(char c) {
    if (m_n + 1 < sizeof(m_buf)) {
      m_buf[m_n++] = c;
      m_buf[m_n] = '\0';
    }
  }
  const char* c_str() const { return m_buf; }
  size_t size() const { return m_n; }

 private:
  char m_buf[8192] = {};
  size_t m_n = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

void AddTimeStamp(Text* text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long t = static_cast<long long>(now.tv_sec) + g_nUtcOffset;
  long long days = t / 86400;
  long long secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  text->AddDec(year, 4);
  text->AddChar('-');
  text->AddDec(month, 2);
  text->AddChar('-');
  text->AddDec(day, 2);
  text->AddChar('_');
  text->AddDec(secs / 3600, 2);
  text->AddChar('.');
  text->AddDec(secs / 60 % 60, 2);
  text->AddChar('.');
  text->AddDec(secs % 60, 2);
}

struct Frames {
  uintptr_t ip[kMaxFrames];
  size_t count = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  Frames* frames = static_cast<Frames*>(arg);
  if (frames->count >= kMaxFrames) return _URC_END_OF_STACK;
  frames->ip[frames->count++] = static_cast<uintptr_t>(g_getIp(context));
  return _URC_NO_REASON;
}

void ReportFailure(const char* prefix, int error) {
  Text line;
  line.Add(prefix);
  line.AddDec(error);
  line.Add("。\n");
  WriteAll(STDERR_FILENO, line.c_str(), line.size());
}

[[maybe_unused]] void CrashFilter(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  int expected = 0;
  if (!g_nCrashing.compare_exchange_strong(expected, 1)) {
    // Another thread is writing the dump and will end the process.
    for (;;) pause();
  }
  CrashInfo crash;
  crash.nSignal = signal;
  crash.nCode = info != nullptr ? info->si_code : 0;
  crash.pFaultAddress = info != nullptr ? info->si_addr : nullptr;
  if (WriteCrashDump(crash) == 1) _exit(128 + signal);
  // No dump: the system's own handling follows, as if there were no handler.
  errno = savedErrno;
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}

}  // namespace

int InstallCrashHandler(const char* pszDumpDir, const char* pszMessage) {
#ifdef OMBREL_SANITIZER_BUILD
  (void)pszDumpDir;
  (void)pszMessage;
  return kCrashHandlerStoodAside;
#else
  void* library = dlopen("libgcc_s.so.1", RTLD_NOW);
  if (library == nullptr) return kCrashHandlerNoLibrary;
  g_backtrace = reinterpret_cast<BacktraceFn>(dlsym(library, "_Unwind_Backtrace"));
  g_getIp = reinterpret_cast<GetIpFn>(dlsym(library, "_Unwind_GetIP"));
  if (g_backtrace == nullptr || g_getIp == nullptr) {
    g_backtrace = nullptr;
    g_getIp = nullptr;
    return kCrashHandlerNoWriter;
  }
  // The first unwind loads and caches what the unwinder needs, so the one in
  // the handler allocates nothing.
  Frames warm;
  g_backtrace(CollectFrame, &warm);

  std::string dir;
  if (pszDumpDir != nullptr && *pszDumpDir != '\0') {
    dir = AnsiToUtf8String(pszDumpDir);
  } else {
    const std::string path = AnsiToUtf8String(ModulePath());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      const std::string name = path.substr(slash + 1);
      std::strncpy(g_szProgramName, name.c_str(), sizeof(g_szProgramName) - 1);
      dir = path.substr(0, slash + 1) + "Dumps/";
    }
  }
  std::strncpy(g_szDumpDir, dir.c_str(), sizeof(g_szDumpDir) - 1);
  if (pszMessage != nullptr && *pszMessage != '\0') {
    const std::string message = AnsiToUtf8String(std::string(pszMessage).substr(0, 4095));
    std::strncpy(g_szMessage, message.c_str(), sizeof(g_szMessage) - 1);
  }
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) g_nUtcOffset = local.tm_gmtoff;

  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof(g_altStack);
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = CrashFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  return kCrashHandlerInstalled;
#endif
}

int WriteCrashDump(const CrashInfo& info) {
  Text path;
  path.Add(g_szDumpDir);
  path.Add(g_szProgramName);
  path.AddChar('.');
  AddTimeStamp(&path);
  path.Add(".dmp");

  mkdir(g_szDumpDir, 0755);  // one level; an existing folder is fine
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ReportFailure("创建MiniDump文件失败，错误代码：", errno);
    return 0;
  }
  Text head;
  head.Add("signal: ");
  head.AddDec(info.nSignal);
  head.Add(" (");
  head.Add(SignalName(info.nSignal));
  head.Add(")\ncode: ");
  head.AddDec(info.nCode);
  head.Add("\nfault address: ");
  head.AddHex(reinterpret_cast<uintptr_t>(info.pFaultAddress));
  head.Add("\nprocess id: ");
  head.AddDec(getpid());
  head.Add("\nthread id: ");
  head.AddDec(syscall(SYS_gettid));
  head.Add("\nstack trace:\n");
  Frames frames;
  if (g_backtrace != nullptr) g_backtrace(CollectFrame, &frames);
  for (size_t i = 0; i < frames.count; ++i) {
    head.Add("#");
    head.AddDec(static_cast<long long>(i), 2);
    head.Add(" ");
    head.AddHex(frames.ip[i]);
    head.Add("\n");
  }
  head.Add("memory map:\n");
  bool ok = WriteAll(fd, head.c_str(), head.size());
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buffer[4096];
    ssize_t n;
    while (ok && (n = read(maps, buffer, sizeof(buffer))) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ok = WriteAll(fd, buffer, static_cast<size_t>(n));
    }
    close(maps);
  }
  if (!ok) {
    const int error = errno;
    close(fd);
    ReportFailure("生成MiniDump文件失败，错误代码：", error);
    return 0;
  }
  close(fd);
  if (g_szMessage[0] != '\0') {
    WriteAll(STDERR_FILENO, g_szMessage, std::strlen(g_szMessage));
    WriteAll(STDERR_FILENO, "\n", 1);
  }
  return 1;
}

}  // namespace platform
