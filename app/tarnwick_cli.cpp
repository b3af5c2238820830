#include "app/tarnwick_cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/desktop_proxy_registration.h"
#include "app/tarnwick_app.h"
#include "app/tarnwick_dlg.h"
#include "platform/allocator.h"
#include "platform/local_socket.h"
#include "platform/signals.h"

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: tarnwick [--get-port | --help | --version]\n"
    "\n"
    "Without an argument, runs the filtering HTTP proxy on 127.0.0.1 with a port\n"
    "that the system chooses, using the ini file beside the program, and makes it\n"
    "the desktop's HTTP proxy until the program that started it ends.\n"
    "\n"
    "  --get-port  print the port of the running proxy (exit 1 when none answers)\n"
    "  --help      print this text\n"
    "  --version   print the version\n";

int GetPort() {
  intptr_t port = 0;
  if (!platform::SendLocalMessage(MainWindowSocketPath(), WM_PROXY_GET_PORT, &port, 5000)) {
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(port));
  return 0;
}

}  // namespace

int TarnwickMain(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kRestoreGuardArgument) == 0) {
    return RunRestoreGuard(std::atoi(argv[2]));
  }
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("tarnwick %s\n", OMBREL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[1], "--get-port") == 0) return GetPort();
    std::fprintf(stderr, "tarnwick: unknown argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  // Before any thread starts, so that only the watcher thread takes them.
  platform::BlockTerminationSignals();
  platform::TuneAllocatorForServer();
  CTarnwickApp app;
  app.InitInstance();
  return app.ExitInstance();
}
