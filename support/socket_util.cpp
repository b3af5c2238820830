#include "support/socket_util.h"

int ConnectWithTimeout(SOCKET* outSocket, const std::string& host, uint16_t port,
                       uint32_t timeoutMs) {
  *outSocket = INVALID_SOCKET;
  uint32_t address = 0;
  if (!platform::ResolveHostIPv4(host, &address)) return 0;
  const SOCKET s = platform::CreateNonBlockingTcpSocket();
  if (s == INVALID_SOCKET) return 0;
  bool connected = platform::Connect(s, address, platform::Htons(port)) == 0;
  if (!connected && platform::LastSocketError() == platform::kErrInProgress) {
    // A refused or unreachable connection also makes the socket writable; only
    // its pending error tells it apart from a connected one. A reset can only
    // come once the connection stood: a peer that accepted and reset at once
    // leaves a connected socket whose next send or receive fails.
    if (platform::WaitWritable(s, timeoutMs) == 1) {
      const int error = platform::PendingSocketError(s);
      connected = error == 0 || error == platform::kErrConnReset;
    }
  }
  if (platform::SetNonBlocking(s, false) != 0 || !connected) {
    platform::CloseSocket(s);
    return 0;
  }
  platform::SetTcpNoDelay(s, true);
  *outSocket = s;
  return 1;
}

bool SetNoDelay(SOCKET s, bool on) {
  return platform::SetTcpNoDelay(s, on) == 0;
}

int SetRecvTimeout(SOCKET s, uint32_t ms) {
  return platform::SetRecvTimeoutMs(s, ms);
}

int SetSendTimeout(SOCKET s, uint32_t ms) {
  return platform::SetSendTimeoutMs(s, ms);
}

int SendAll(SOCKET s, const char* data, int length, int flags) {
  if (length <= 0) return length;
  int sent = 0;
  while (sent < length) {
    const int n = platform::Send(s, data + sent, length - sent, flags);
    if (n <= 0) return n;
    sent += n;
  }
  return length;
}

uint16_t GetLocalPort(SOCKET s) {
  uint16_t port = 0;
  return platform::GetSockNamePort(s, &port) == 0 ? port : 0;
}
