#include "platform/peer_process.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"
#include "platform/process.h"

namespace platform {
namespace {

// A listening socket on 127.0.0.1 and a port the system chose.
class Listener {
 public:
  Listener() {
    m_socket = CreateTcpSocket();
    if (Bind(m_socket, InetAddr("127.0.0.1"), 0) == 0 && Listen(m_socket, 4) == 0) {
      GetSockNamePort(m_socket, &m_port);
    }
  }
  ~Listener() { CloseSocket(m_socket); }
  SOCKET Accept() {
    if (WaitReadable(m_socket, 10000) <= 0) return INVALID_SOCKET;
    std::string addr;
    uint16_t port = 0;
    return platform::Accept(m_socket, &addr, &port);
  }
  uint16_t port() const { return m_port; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  uint16_t m_port = 0;
};

TEST(PeerProcessTest, FindsTheProcessAtTheOtherEnd) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const int self = CurrentProcessId();

  // A client in another process: it holds the peer socket, we don't.
  const int child = StartProcess(
      "python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1'," +
          std::to_string(listener.port()) + ")); time.sleep(20)\"",
      {});
  ASSERT_GT(child, 0);
  const SOCKET fromChild = listener.Accept();
  ASSERT_NE(fromChild, INVALID_SOCKET);
  uint64_t inode = 0;
  EXPECT_TRUE(TcpPeerSocketInode(fromChild, &inode));
  EXPECT_NE(inode, 0u);
  EXPECT_TRUE(ProcessHoldsSocket(child, inode));
  EXPECT_FALSE(ProcessHoldsSocket(self, inode));
  std::string exe;
  ASSERT_TRUE(ProcessExecutablePath(child, &exe));
  EXPECT_NE(exe.find("python3"), std::string::npos) << exe;
  TerminateProcess(child);

  // A client in this process: the peer socket is ours, and not the one we accepted on.
  const SOCKET client = CreateTcpSocket();
  ASSERT_EQ(Connect(client, InetAddr("127.0.0.1"), Htons(listener.port())), 0);
  const SOCKET fromSelf = listener.Accept();
  ASSERT_NE(fromSelf, INVALID_SOCKET);
  uint64_t ownInode = 0;
  ASSERT_TRUE(TcpPeerSocketInode(fromSelf, &ownInode));
  EXPECT_TRUE(ProcessHoldsSocket(self, ownInode));
  uint64_t acceptedInode = 0;
  EXPECT_TRUE(TcpPeerSocketInode(client, &acceptedInode));
  EXPECT_NE(acceptedInode, ownInode);

  // A connection whose peer has gone, and a socket that never had one.
  CloseSocket(client);
  CloseSocket(fromChild);
  CloseSocket(fromSelf);
  const SOCKET unconnected = CreateTcpSocket();
  uint64_t none = 7;
  EXPECT_FALSE(TcpPeerSocketInode(unconnected, &none));
  EXPECT_EQ(none, 7u);
  CloseSocket(unconnected);
  EXPECT_FALSE(ProcessHoldsSocket(-1, inode));
  EXPECT_FALSE(ProcessExecutablePath(-1, &exe));
}

}  // namespace
}  // namespace platform
