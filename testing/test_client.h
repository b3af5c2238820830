// A blocking TCP client for tests: connect to 127.0.0.1, send bytes, read
// what comes back. Every read is bounded, so a test never hangs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace testing_support {

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connect(uint16_t port);
  bool Send(const std::string& bytes);
  // Reads until the peer closes or `ms` pass without a byte; the bytes read.
  std::string ReadToClose(uint32_t ms = 10000);
  // Reads exactly `count` bytes; fewer when the peer closes or is silent for `ms`.
  std::string ReadExactly(size_t count, uint32_t ms = 5000);
  // True when the peer closes (or resets) within `ms` without sending a byte;
  // false when a byte arrives or the time passes.
  bool ClosedWithoutReply(uint32_t ms);
  // True when nothing at all happens on the connection for `ms`.
  bool StaysSilent(uint32_t ms);
  void Close();

  platform::SOCKET Socket() const { return m_socket; }

 private:
  platform::SOCKET m_socket = platform::INVALID_SOCKET;
};

// Connects, sends `request` and reads the whole answer up to the close.
std::string Exchange(uint16_t port, const std::string& request, uint32_t ms = 10000);

// Runs a shell command (a client such as curl or openssl) to its end; its
// standard output, and its exit status in *status (-1 when it did not exit).
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace testing_support
