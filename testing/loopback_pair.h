// A connected TCP pair on 127.0.0.1 and bytes that show a lost or repeated
// piece: what tests of code that moves a socket's bytes start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace testing_support {

// `peer` is the far end a test writes to or reads from, `near` the end the
// code under test works on. The peer's reads and sends time out, so a test
// never hangs.
struct LoopbackPair {
  platform::SOCKET peer = platform::INVALID_SOCKET;
  platform::SOCKET near = platform::INVALID_SOCKET;

  LoopbackPair() {
    const uint32_t loopback = platform::InetAddr("127.0.0.1");
    platform::SOCKET listener = platform::CreateTcpSocket();
    uint16_t port = 0;
    if (platform::Bind(listener, loopback, 0) == 0 && platform::Listen(listener, 1) == 0 &&
        platform::GetSockNamePort(listener, &port) == 0) {
      peer = platform::CreateTcpSocket();
      if (platform::Connect(peer, loopback, platform::Htons(port)) == 0) {
        near = platform::Accept(listener, nullptr, nullptr);
      }
    }
    platform::CloseSocket(listener);
    platform::SetRecvTimeoutMs(peer, 10000);
    platform::SetSendTimeoutMs(peer, 10000);
  }
  ~LoopbackPair() {
    platform::CloseSocket(peer);
    platform::CloseSocket(near);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  bool ok() const { return peer != platform::INVALID_SOCKET && near != platform::INVALID_SOCKET; }
};

// Bytes that differ from position to position, so a lost or repeated piece
// shows.
inline std::string PatternBytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

}  // namespace testing_support
