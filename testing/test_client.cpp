/*
 * Provides a blocking TCP client for tests against a loopback port, plus helpers for one
 * request-and-reply exchange and for running a shell command. A TestClient holds at most one
 * socket: Connect closes any earlier one first, and Close resets the handle, so later closes,
 * including the destructor's, do nothing.
 */
#include "testing/test_client.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

namespace testing_support {

TestClient::~TestClient() {
  Close();
}

bool TestClient::Connect(uint16_t port) {
  Close();
  m_socket = platform::CreateTcpSocket();
  if (m_socket == platform::INVALID_SOCKET) return false;
  if (platform::Connect(m_socket, platform::InetAddr("127.0.0.1"), platform::Htons(port)) != 0) {
    Close();
    return false;
  }
  return true;
}

bool TestClient::Send(const std::string& bytes) {
  size_t sent = 0;
  // A send may take only part of the bytes, so it loops; zero or an error returns false, possibly
  // after some bytes already went out.
  while (sent < bytes.size()) {
    const int n =
        platform::Send(m_socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string TestClient::ReadToClose(uint32_t ms) {
  std::string out;
  char buffer[65536];
  // `ms` limits each wait, not the whole read: the loop ends on close, on error, or on a quiet gap
  // of `ms`.
  while (platform::WaitReadable(m_socket, ms) > 0) {
    const int n = platform::Recv(m_socket, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string TestClient::ReadExactly(size_t count, uint32_t ms) {
  std::string out;
  char buffer[16384];
  while (out.size() < count && platform::WaitReadable(m_socket, ms) > 0) {
    // It never asks for more than remains, so bytes after `count` stay in the socket for a later
    // read.
    const size_t want = std::min(sizeof(buffer), count - out.size());
    const int n = platform::Recv(m_socket, buffer, static_cast<int>(want), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool TestClient::ClosedWithoutReply(uint32_t ms) {
  // Quiet for `ms` gives false; a readable socket whose receive returns no data means closed or
  // failed, while a data byte means a reply came, and that byte is consumed.
  if (platform::WaitReadable(m_socket, ms) <= 0) return false;
  char byte;
  return platform::Recv(m_socket, &byte, 1, 0) <= 0;
}

bool TestClient::StaysSilent(uint32_t ms) {
  // A return of 0 from the wait means time-out; data, a close or an error all count as not silent.
  return platform::WaitReadable(m_socket, ms) == 0;
}

void TestClient::Close() {
  if (m_socket != platform::INVALID_SOCKET) {
    platform::CloseSocket(m_socket);
    m_socket = platform::INVALID_SOCKET;
  }
}

std::string Exchange(uint16_t port, const std::string& request, uint32_t ms) {
  TestClient client;
  // A failed connect or send gives an empty string, the same result as no reply.
  if (!client.Connect(port) || !client.Send(request)) return {};
  return client.ReadToClose(ms);
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int code = pclose(pipe);
  // Status is -1 when popen failed or the command did not exit normally, for example when it was
  // killed by a signal.
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

}  // namespace testing_support
