#include "platform/peer_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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

// A listening socket on a loopback address of either family (or "::" for a
// dual-stack one) and the connections accepted on it, closed with it.
class AnyListener {
 public:
  explicit AnyListener(const std::string& address) {
    IpAddress ip;
    if (!ParseIpAddress(address, &ip)) return;
    m_socket = CreateTcpSocket(ip.m_bIPv6);
    if (ip.m_bIPv6) {
      const int off = 0;
      setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (BindTo(m_socket, ip, 0) != 0 || Listen(m_socket, 4) != 0 ||
        GetSockNamePort(m_socket, &m_port) != 0) {
      m_port = 0;
    }
  }
  ~AnyListener() {
    for (const SOCKET s : m_accepted) CloseSocket(s);
    CloseSocket(m_socket);
  }
  SOCKET Accept() {
    if (WaitReadable(m_socket, 10000) <= 0) return INVALID_SOCKET;
    const SOCKET s = accept(m_socket, nullptr, nullptr);
    if (s != INVALID_SOCKET) m_accepted.push_back(s);
    return s;
  }
  uint16_t port() const { return m_port; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  uint16_t m_port = 0;
  std::vector<SOCKET> m_accepted;
};

struct Family {
  const char* name;
  const char* listen;   // the listener's address
  const char* connect;  // where the client connects
};
const Family kFamilies[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1"},
    {"IPv4 client of a dual-stack listener", "::", "127.0.0.1"},
};

TEST(PeerUidTest, OwnConnectionIsOurs) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    AnyListener listener(family.listen);
    ASSERT_NE(listener.port(), 0);
    IpAddress target;
    ASSERT_TRUE(ParseIpAddress(family.connect, &target));
    const SOCKET client = CreateTcpSocket(target.m_bIPv6);
    ASSERT_EQ(ConnectTo(client, target, listener.port()), 0);
    const SOCKET accepted = listener.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);
    uint32_t uid = 12345678;
    EXPECT_TRUE(TcpPeerUid(accepted, &uid));
    EXPECT_EQ(uid, geteuid());
    uid = 12345678;
    EXPECT_TRUE(TcpPeerUid(client, &uid));
    EXPECT_EQ(uid, geteuid());

    // The client gone: its socket, orphaned or closed, has no owner to
    // report.
    CloseSocket(client);
    uid = 7;
    EXPECT_FALSE(TcpPeerUid(accepted, &uid));
    EXPECT_EQ(uid, 7u);
  }
  const SOCKET unconnected = CreateTcpSocket();
  uint32_t uid = 7;
  EXPECT_FALSE(TcpPeerUid(unconnected, &uid));
  EXPECT_EQ(uid, 7u);
  CloseSocket(unconnected);
  EXPECT_FALSE(TcpPeerUid(INVALID_SOCKET, &uid));
}

// The account that opened the connection, not the one that accepts it: a
// client started under another uid (root only can start one).
TEST(PeerUidTest, ClientOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a client under another uid";
  const std::string setpriv = FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  const uint32_t kOther = 48213;
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    AnyListener listener(family.listen);
    ASSERT_NE(listener.port(), 0);
    const std::string id = std::to_string(kOther);
    const int child = SpawnProgram(
        setpriv,
        {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/bash", "-c",
         std::string("exec 3<>/dev/tcp/") + family.connect + "/" +
             std::to_string(listener.port()) + " && exec sleep 20"},
        {});
    ASSERT_GT(child, 0);
    const SOCKET accepted = listener.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);
    uint32_t uid = 0;
    EXPECT_TRUE(TcpPeerUid(accepted, &uid));
    EXPECT_EQ(uid, kOther);
    TerminateProcess(child);
  }
}

}  // namespace
}  // namespace platform
