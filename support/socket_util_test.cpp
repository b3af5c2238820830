#include "support/socket_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A port on which nothing listens: bound to port 0, read back, closed.
uint16_t UnusedPort() {
  // Binding to port 0 lets the system pick a free port; closing the socket frees it, so a connect
  // there is refused unless something else takes it.
  const SOCKET s = platform::CreateTcpSocket();
  platform::Bind(s, platform::InetAddr("127.0.0.1"), 0);
  const uint16_t port = GetLocalPort(s);
  platform::CloseSocket(s);
  return port;
}

TEST(ConnectWithTimeoutTest, FailuresReturnAtOnceWithInvalidSocket) {
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
  };
  // A name under .invalid does not resolve, which exercises the resolution failure path.
  const Case cases[] = {
      {"refused port", "127.0.0.1", UnusedPort()},
      {"unresolvable name", "no-such-host.invalid", 80},
  };
  for (const Case& c : cases) {
    // Seeded with a nonsense value to show that failure overwrites it with INVALID_SOCKET.
    SOCKET s = 12345;
    const auto start = Clock::now();
    // The call is allowed 30 seconds, but the next line requires under 5, so a refusal or a bad
    // name has to end the call at once rather than at the time-out.
    EXPECT_EQ(0, ConnectWithTimeout(&s, c.host, c.port, 30000)) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(INVALID_SOCKET, s) << c.name;
  }
}

TEST(ConnectWithTimeoutTest, ConnectedSocketIsBlockingWithNoDelay) {
  testing_support::LocalHttpServer server([](testing_support::LocalConnection& conn) {
    std::string line;
    conn.ReadUntil("\n", &line);
    conn.Write("echo " + line);
  });
  ASSERT_NE(0, server.port());

  // Both a literal address and a name that has to be resolved must connect.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SOCKET s = INVALID_SOCKET;
    ASSERT_EQ(1, ConnectWithTimeout(&s, host, server.port(), 5000)) << host;
    ASSERT_NE(INVALID_SOCKET, s);
    // The attempts ran non-blocking, so the returned socket must have been switched back to
    // blocking.
    EXPECT_FALSE(platform::IsNonBlocking(s)) << host;
    bool noDelay = false;
    EXPECT_EQ(0, platform::GetTcpNoDelay(s, &noDelay));
    EXPECT_TRUE(noDelay) << host;

    const std::string line = "hello\n";
    EXPECT_EQ(6, SendAll(s, line.data(), static_cast<int>(line.size()), 0));
    // Blocking: the receive waits for the answer instead of failing with EAGAIN.
    ASSERT_EQ(0, SetRecvTimeout(s, 5000));
    std::string reply;
    char buffer[64];
    int n;
    while ((n = platform::Recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
    // Zero means the server closed after its reply, once its handler returned.
    EXPECT_EQ(0, n);
    EXPECT_EQ("echo hello\n", reply);
    platform::CloseSocket(s);
  }
}

TEST(SocketOptionsTest, SetAndFailOnInvalidSocket) {
  const SOCKET s = platform::CreateTcpSocket();
  ASSERT_NE(INVALID_SOCKET, s);
  bool noDelay = true;
  EXPECT_TRUE(SetNoDelay(s, false));
  ASSERT_EQ(0, platform::GetTcpNoDelay(s, &noDelay));
  EXPECT_FALSE(noDelay);
  EXPECT_TRUE(SetNoDelay(s, true));
  ASSERT_EQ(0, platform::GetTcpNoDelay(s, &noDelay));
  EXPECT_TRUE(noDelay);
  EXPECT_EQ(0, SetRecvTimeout(s, 20000));
  EXPECT_EQ(0, SetSendTimeout(s, 1500));
  platform::CloseSocket(s);

  // On an invalid socket, each option helper reports failure and GetLocalPort gives 0.
  EXPECT_FALSE(SetNoDelay(INVALID_SOCKET, true));
  EXPECT_EQ(-1, SetRecvTimeout(INVALID_SOCKET, 1));
  EXPECT_EQ(-1, SetSendTimeout(INVALID_SOCKET, 1));
  EXPECT_EQ(0, GetLocalPort(INVALID_SOCKET));
}

TEST(SendAllTest, LengthZeroOrLessSendsNothing) {
  // An invalid socket shows that no send was tried: a send would give -1.
  EXPECT_EQ(0, SendAll(INVALID_SOCKET, "x", 0, 0));
  EXPECT_EQ(-3, SendAll(INVALID_SOCKET, "x", -3, 0));
  // With length 1 the send is tried, and its -1 is returned unchanged.
  EXPECT_EQ(-1, SendAll(INVALID_SOCKET, "x", 1, 0));
}

TEST(SendAllTest, LargeBufferArrivesWhole) {
  testing_support::LocalHttpServer server(
      [](testing_support::LocalConnection& conn) { conn.ReadToClose(); });
  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(1, ConnectWithTimeout(&s, "127.0.0.1", server.port(), 5000));
  // 4 MiB, so send is likely to accept it in parts and SendAll must loop; the i*7 pattern makes a
  // lost or misplaced chunk show up in the comparison.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(static_cast<int>(data.size()),
            SendAll(s, data.data(), static_cast<int>(data.size()), 0));
  platform::CloseSocket(s);
  // Waits for the handler to finish, so every byte has been read before the comparison.
  ASSERT_TRUE(server.WaitForFinished(1, 10000));
  EXPECT_TRUE(server.Received(0) == data);
}

TEST(SendAllTest, PeerGoneFailsWithoutSignal) {
  testing_support::LocalHttpServer server(
      [](testing_support::LocalConnection& conn) { conn.Reset(); });
  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(1, ConnectWithTimeout(&s, "127.0.0.1", server.port(), 5000));
  // The server has reset the connection before the client sends anything.
  ASSERT_TRUE(server.WaitForFinished(1, 10000));
  // Sends to a reset peer fail sooner or later; none may end the process.
  const std::string data(1 << 16, 'x');
  int result = 1;
  // Up to 50 rounds of 64 KiB, since early sends may still be accepted before the reset is
  // noticed.
  for (int i = 0; i < 50 && result > 0; ++i)
    result = SendAll(s, data.data(), static_cast<int>(data.size()), 0);
  EXPECT_LE(result, 0);
  platform::CloseSocket(s);
}

TEST(GetLocalPortTest, ListeningSocketOnPortZero) {
  const SOCKET s = platform::CreateTcpSocket();
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_EQ(0, platform::SetReuseAddr(s, true));
  ASSERT_EQ(0, platform::Bind(s, platform::InetAddr("127.0.0.1"), 0));
  ASSERT_EQ(0, platform::Listen(s, 100));
  const uint16_t port = GetLocalPort(s);
  EXPECT_NE(0, port);

  // The port read back is the one that connections reach.
  SOCKET client = INVALID_SOCKET;
  ASSERT_EQ(1, ConnectWithTimeout(&client, "127.0.0.1", port, 5000));
  std::string peer;
  uint16_t peerPortNet = 0;
  // Accept gives the peer port in network byte order, hence Ntohs; it must equal the client's
  // local port.
  const SOCKET accepted = platform::Accept(s, &peer, &peerPortNet);
  ASSERT_NE(INVALID_SOCKET, accepted);
  EXPECT_EQ("127.0.0.1", peer);
  EXPECT_EQ(GetLocalPort(client), platform::Ntohs(peerPortNet));
  platform::CloseSocket(accepted);
  platform::CloseSocket(client);
  platform::CloseSocket(s);
}

TEST(NetAddressTest, InetAddrAndBack) {
  struct Case {
    std::string text;
    std::string dotted;  // empty: not an address
  };
  // "1.2.3" is accepted in three-part form, with the last part filling the low 16 bits, giving
  // 1.2.0.3. An octet over 255, an empty string and a name all give kInaddrNone.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"1.2.3", "1.2.0.3"}, {"", ""},
      {"1.2.3.256", ""},          {"localhost", ""},
  };
  for (const Case& c : cases) {
    const uint32_t addr = platform::InetAddr(c.text);
    if (c.dotted.empty()) {
      EXPECT_EQ(platform::kInaddrNone, addr) << c.text;
    } else {
      EXPECT_EQ(c.dotted, platform::InetNtoa(addr)) << c.text;
    }
  }
}

// The scripted server that the network tests stand on: reads cut across
// writes, half-close, and a stop that wakes handlers blocked in a read or a
// sleep.
// The order in which a name's addresses are tried: the families take turns,
// starting with the family of the resolver's first answer.
TEST(NetAddressTest, FamiliesTakeTurnsFirstFamilyFirst) {
  using testing_support::Addresses;
  const struct {
    const char* name;
    std::vector<platform::IpAddress> resolved;
    std::vector<platform::IpAddress> tried;
  } cases[] = {
      {"none", {}, {}},
      {"one family", Addresses({"192.0.2.1", "192.0.2.2"}), Addresses({"192.0.2.1", "192.0.2.2"})},
      {"IPv6 first", Addresses({"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"}),
       Addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"})},
      {"IPv4 first", Addresses({"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}),
       Addresses({"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"})},
  };
  // In "IPv6 first", the single IPv4 address is used up second, and the remaining IPv6 addresses
  // follow in their resolved order.
  for (const auto& c : cases) {
    const std::vector<platform::IpAddress> tried = platform::InterleaveFamilies(c.resolved);
    std::vector<std::string> got, want;
    for (const auto& a : tried) got.push_back(platform::IpAddressText(a));
    for (const auto& a : c.tried) want.push_back(platform::IpAddressText(a));
    // Compared as text, so a mismatch prints readable addresses.
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(LocalHttpServerTest, ScriptedExchangeAndPromptStop) {
  std::string firstLine;
  std::string fixed;
  auto server = std::make_unique<testing_support::LocalHttpServer>(
      [&](testing_support::LocalConnection& conn) {
        // Connection 0 is scripted; the other connection only sleeps, to show that the stop cuts a
        // sleep short.
        if (conn.Index() == 0) {
          conn.ReadUntil("\r\n", &firstLine);
          conn.ReadBytes(3, &fixed);
          conn.Write("done");
          conn.ShutdownWrite();
          std::string rest;
          conn.ReadUntil("never sent", &rest);  // blocked until the stop
        } else {
          conn.Sleep(60000);  // cut short by the stop
        }
      });
  SOCKET a = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;
  ASSERT_EQ(1, ConnectWithTimeout(&a, "127.0.0.1", server->port(), 5000));
  ASSERT_EQ(1, ConnectWithTimeout(&b, "127.0.0.1", server->port(), 5000));
  // The pieces split the CRLF and the fixed bytes across separate sends, so ReadUntil and
  // ReadBytes must join and split receives: the line ends at "\n", and "abc" leaves "d" unread.
  for (const char* piece : {"GET", " / HTTP/1.1\r", "\nab", "cd"}) {
    ASSERT_GT(SendAll(a, piece, static_cast<int>(std::string(piece).size()), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate receives, likely
  }
  ASSERT_EQ(0, SetRecvTimeout(a, 5000));
  std::string reply;
  char buffer[16];
  int n;
  while ((n = platform::Recv(a, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
  EXPECT_EQ("done", reply);
  // Received holds every byte read on connection 0, however the reads were split.
  EXPECT_EQ("GET / HTTP/1.1\r\nabcd", server->Received(0));
  EXPECT_EQ(2, server->ConnectionCount());

  const auto start = Clock::now();
  // Destroying the server has to wake both blocked handlers; the bound of 5 seconds is far below
  // the 60-second sleep.
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The line read includes its CRLF delimiter.
  EXPECT_EQ("GET / HTTP/1.1\r\n", firstLine);
  EXPECT_EQ("abc", fixed);
  platform::CloseSocket(a);
  platform::CloseSocket(b);
}

}  // namespace
