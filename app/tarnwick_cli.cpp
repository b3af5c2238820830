#include "app/tarnwick_cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/desktop_proxy_registration.h"
#include "app/tarnwick_app.h"
#include "app/tarnwick_dlg.h"
#include "platform/allocator.h"
#include "platform/local_socket.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/xdg.h"
#include "proxy/control_command.h"
#include "support/socket_util.h"
#include "tls/interceptor.h"

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: tarnwick [--get-port | --control WORD [URL] | --export-ca | --help | --version]\n"
    "\n"
    "Without an argument, runs the filtering HTTP proxy on 127.0.0.1 with a port\n"
    "that the system chooses, using the ini file beside the program, and makes it\n"
    "the desktop's HTTP proxy until the program that started it ends.\n"
    "\n"
    "  --get-port  print the port of the running proxy (exit 1 when none answers)\n"
    "  --control WORD [URL]\n"
    "              send a control command to the running proxy and print its reply:\n"
    "              ping, pause, resume, update, quit, set_allow_visit_danger,\n"
    "              set_not_allow_visit_danger, or tmp_white with the URL whose host\n"
    "              is let through (exit 1 when refused or when no proxy runs)\n"
    "  --export-ca print the certificate of this installation's own CA in PEM,\n"
    "              making the CA first when there is none; browsers that trust it\n"
    "              show the block page for https:// sites ([Https] Intercept=1)\n"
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

// The connect to the proxy and the sending of the command.
constexpr uint32_t kControlTimeoutMs = 10000;

// Sends the command through the running proxy as the product's programs do
// (a request for the control name), prints the reply's body and tells
// whether it was carried out: anything but a 403 is (some commands answer
// nothing at all), once the proxy has ended the connection; no end in time
// is a failure.
int Control(const std::string& word, const char* url) {
  const CControlCommand* command = FindControlWord(word);
  if (command == nullptr) {
    std::fprintf(stderr, "tarnwick: unknown control command %s\n%s", word.c_str(), kUsage);
    return 2;
  }
  intptr_t port = 0;
  if (!platform::SendLocalMessage(MainWindowSocketPath(), WM_PROXY_GET_PORT, &port, 5000) ||
      port <= 0 || port > 65535) {
    std::fputs("tarnwick: no proxy is running\n", stderr);
    return 1;
  }
  SOCKET s = INVALID_SOCKET;
  if (ConnectWithTimeout(&s, "127.0.0.1", static_cast<uint16_t>(port), kControlTimeoutMs) !=
      1) {
    std::fputs("tarnwick: the proxy does not answer\n", stderr);
    return 1;
  }
  SetRecvTimeout(s, command->m_nAnswerMs);
  SetSendTimeout(s, kControlTimeoutMs);
  const std::string host = ControlHostName(word);
  const std::string target = "http://" + host + "/" + (url != nullptr ? "?" + std::string(url) : "");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::string reply;
  // The proxy closes the connection after its answer (or without one); a
  // send or a receive that fails or runs out of time is no answer at all.
  bool ended = false;
  if (SendAll(s, request.data(), static_cast<int>(request.size()), 0) ==
      static_cast<int>(request.size())) {
    char buffer[8192];
    int n;
    while ((n = platform::Recv(s, buffer, sizeof(buffer), 0)) > 0) {
      reply.append(buffer, static_cast<size_t>(n));
    }
    ended = n == 0;
  }
  platform::CloseSocket(s);
  if (!ended) {
    std::fputs("tarnwick: no answer from the proxy in time\n", stderr);
    return 1;
  }
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    const std::string body = reply.substr(headEnd + 4);
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (!body.empty() && body.back() != '\n') std::fputc('\n', stdout);
  }
  if (reply.compare(0, 13, "HTTP/1.1 403 ") == 0) return 1;
  return 0;
}

// Prints the CA certificate, made when missing; 1 with the reason when it
// can't be had.
int ExportCa() {
  const std::string dir = platform::OmbrelCaDir();
  if (dir.empty()) {
    std::fputs("tarnwick: no folder for the CA: neither XDG_CONFIG_HOME nor HOME is set\n", stderr);
    return 1;
  }
  tls::CInterceptor interceptor;
  if (!interceptor.Init(dir)) {
    std::fprintf(stderr, "tarnwick: the CA in %s can't be loaded or made: %s\n", dir.c_str(),
                 interceptor.LastError().c_str());
    return 1;
  }
  const std::string pem = interceptor.CaCertificatePem();
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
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
    if (std::strcmp(argv[1], "--export-ca") == 0 && argc == 2) return ExportCa();
    if (std::strcmp(argv[1], "--control") == 0 && argc >= 3 && argc <= 4) {
      return Control(argv[2], argc == 4 ? argv[3] : nullptr);
    }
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
