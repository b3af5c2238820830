// A bare TCP forwarder on 127.0.0.1 for the load scripts: every connection
// is joined to 127.0.0.1:<port given> and its bytes copied both ways with the
// proxy's own stream relay, with no request read and nothing decided. What
// the extra hop alone costs, the floor under any proxy on the same machine.
// Prints its port, then serves until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/net.h"
#include "proxy/connect_tunnel.h"
#include "proxy/stream_relay.h"
#include "support/socket_util.h"

namespace {

void Forward(platform::SOCKET browser, uint16_t target) {
  platform::SOCKET origin = platform::INVALID_SOCKET;
  if (ConnectToOrigin(&origin, "127.0.0.1", target)) {
    SetNoDelay(browser, true);
    // Copied as the proxy's CONNECT tunnels copy.
    StreamRelay(origin, browser, std::string(), 0, kConnectReadSize, /*splice=*/false);
    platform::CloseSocket(origin);
  }
  platform::CloseSocket(browser);
}

}  // namespace

int main(int argc, char** argv) {
  const int target = argc == 2 ? std::atoi(argv[1]) : 0;
  if (target <= 0 || target > 65535) {
    std::fprintf(stderr, "usage: tcp_forward PORT\n");
    return 2;
  }
  const platform::SOCKET listener = platform::CreateTcpSocket();
  if (listener == platform::INVALID_SOCKET ||
      platform::Bind(listener, platform::InetAddr("127.0.0.1"), 0) != 0 ||
      platform::Listen(listener, 512) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(GetLocalPort(listener)));
  std::fflush(stdout);
  std::thread([listener, target] {
    for (;;) {
      const platform::SOCKET browser = platform::Accept(listener, nullptr, nullptr);
      if (browser == platform::INVALID_SOCKET) continue;
      std::thread(Forward, browser, static_cast<uint16_t>(target)).detach();
    }
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
