/*
 * Tests CompletionPort on real loopback TCP pairs: creation failure and refusal, the stop packet,
 * completions carrying user data and byte counts, failures as -errno, Close handing back
 * outstanding operations, and submissions from several threads. Fixture tests create the port in
 * SetUp and skip when the kernel gives no ring.
 */
#include "platform/completion_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace platform {
namespace {

const char kNoRing[] = "io_uring is not available here: the ring can't be created";

// A connected pair on 127.0.0.1 whose reads time out, so a test never hangs.
struct Connection {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;

  // Binding to port 0 lets the system choose a free port, which is then read back. The connect
  // completes against the listen backlog before Accept. A failed step leaves a socket
  // INVALID_SOCKET, so ok() is false.
  Connection() {
    const uint32_t loopback = InetAddr("127.0.0.1");
    SOCKET listener = CreateTcpSocket();
    uint16_t port = 0;
    if (Bind(listener, loopback, 0) == 0 && Listen(listener, 1) == 0 &&
        GetSockNamePort(listener, &port) == 0) {
      client = CreateTcpSocket();
      if (Connect(client, loopback, Htons(port)) == 0) server = Accept(listener, nullptr, nullptr);
    }
    CloseSocket(listener);
    // The client-side timeout makes RecvExactly on the client return short instead of blocking
    // when expected bytes never come.
    SetRecvTimeoutMs(client, 10000);
  }
  ~Connection() {
    CloseSocket(client);
    CloseSocket(server);
  }
  bool ok() const { return client != INVALID_SOCKET && server != INVALID_SOCKET; }
};

// Each read asks for at most the bytes still missing, so nothing past count is consumed. A
// timeout, close or error ends the loop, and the short result then fails the caller's comparison.
std::string RecvExactly(SOCKET s, size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    const int n =
        Recv(s, buffer, static_cast<int>(std::min(sizeof(buffer), count - out.size())), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class CompletionPortTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!port.Create()) GTEST_SKIP() << kNoRing;
  }
  CompletionPort port;
};

// A plain port is used because the fixture's SetUp would already have created one. The testing
// flag is cleared right after Create so it can't reach later tests.
TEST(CompletionPort, CreationFailureLeavesAClosedPort) {
  CompletionPort port;
  SetCompletionPortCreationFailsForTesting(true);
  const bool created = port.Create();
  SetCompletionPortCreationFailsForTesting(false);
  EXPECT_FALSE(created);
  EXPECT_FALSE(port.IsOpen());
  char buffer[8];
  int tag = 0;
  EXPECT_EQ(port.SubmitRecv(0, buffer, sizeof(buffer), &tag), -kErrBadF);
  EXPECT_EQ(port.PostStop(), -kErrBadF);
  // The preset outputs prove that a failed Wait leaves them untouched.
  void* data = &tag;
  int result = 5;
  EXPECT_FALSE(port.Wait(&data, &result));
  EXPECT_EQ(data, &tag);
  EXPECT_EQ(result, 5);
}

TEST_F(CompletionPortTest, SecondCreateIsRefused) {
  EXPECT_FALSE(port.Create());
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(CompletionPortTest, StopPacketHasNullUserData) {
  ASSERT_EQ(port.PostStop(), 0);
  int tag = 0;
  void* data = &tag;
  int result = -1;
  ASSERT_TRUE(port.Wait(&data, &result));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(result, 0);
  // The count stays 0 because a stop packet's null user data is never recorded as outstanding.
  EXPECT_EQ(port.OutstandingCount(), 0u);
}

TEST_F(CompletionPortTest, ReceiveAndSendCompleteWithUserDataAndByteCount) {
  Connection connection;
  ASSERT_TRUE(connection.ok());
  char buffer[64] = {};
  int receiveTag = 0;
  int sendTag = 0;
  // The receive is submitted before any data exists, so it is still pending when counted.
  ASSERT_EQ(port.SubmitRecv(connection.server, buffer, sizeof(buffer), &receiveTag), 0);
  EXPECT_EQ(port.OutstandingCount(), 1u);
  ASSERT_EQ(Send(connection.client, "hello", 5, 0), 5);
  void* data = nullptr;
  int result = 0;
  ASSERT_TRUE(port.Wait(&data, &result));
  EXPECT_EQ(data, &receiveTag);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  ASSERT_EQ(port.SubmitSend(connection.server, "world", 5, &sendTag), 0);
  ASSERT_TRUE(port.Wait(&data, &result));
  EXPECT_EQ(data, &sendTag);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(RecvExactly(connection.client, 5), "world");
  EXPECT_EQ(port.OutstandingCount(), 0u);
}

TEST_F(CompletionPortTest, FailuresCompleteWithMinusErrnoOrAreRefused) {
  char buffer[16];
  int tag = 0;
  // Submitting on fd -1 succeeds. The bad descriptor shows only in the completion's result, since
  // a submission that was taken always completes through Wait.
  ASSERT_EQ(port.SubmitRecv(-1, buffer, sizeof(buffer), &tag), 0);
  void* data = nullptr;
  int result = 0;
  ASSERT_TRUE(port.Wait(&data, &result));
  EXPECT_EQ(data, &tag);
  EXPECT_EQ(result, -kErrBadF);

  // Null user data would read as a stop packet.
  EXPECT_EQ(port.SubmitRecv(0, buffer, sizeof(buffer), nullptr), -kErrInval);
  EXPECT_EQ(port.SubmitSend(0, buffer, sizeof(buffer), nullptr), -kErrInval);
  EXPECT_EQ(port.OutstandingCount(), 0u);
}

TEST_F(CompletionPortTest, CloseHandsBackEachOutstandingOperationOnce) {
  Connection first;
  Connection second;
  ASSERT_TRUE(first.ok() && second.ok());
  char bufferA[16];
  char bufferB[16];
  int tagA = 0;
  int tagB = 0;
  ASSERT_EQ(port.SubmitRecv(first.server, bufferA, sizeof(bufferA), &tagA), 0);
  ASSERT_EQ(port.SubmitRecv(second.server, bufferB, sizeof(bufferB), &tagB), 0);
  ASSERT_EQ(port.PostStop(), 0);  // nobody takes it; Close drops it
  std::map<void*, int> released;
  // Counting per tag shows that Close releases each pending receive exactly once and passes
  // nothing for the stop packet.
  port.Close([&](void* data) { ++released[data]; });
  EXPECT_EQ(released, (std::map<void*, int>{{&tagA, 1}, {&tagB, 1}}));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.OutstandingCount(), 0u);
  EXPECT_EQ(port.SubmitRecv(first.server, bufferA, sizeof(bufferA), &tagA), -kErrBadF);

  // The sockets themselves stay usable, and the cancelled receives took nothing.
  ASSERT_EQ(Send(first.client, "x", 1, 0), 1);
  EXPECT_EQ(RecvExactly(first.server, 1), "x");
}

TEST_F(CompletionPortTest, SubmissionsFromSeveralThreadsEachCompleteOnce) {
  Connection connection;
  ASSERT_TRUE(connection.ok());
  constexpr int kThreads = 4;
  constexpr int kSendsPerThread = 100;
  // One byte per send, distinct per thread, so arrival counts can be checked.
  std::vector<char> payload(kThreads);
  for (int t = 0; t < kThreads; ++t) payload[t] = static_cast<char>('a' + t);
  // Each send gets its own tag address, because user data must differ among outstanding
  // operations. The vector is sized before the threads start, so the addresses stay fixed.
  std::vector<int> tags(kThreads * kSendsPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSendsPerThread; ++i) {
        EXPECT_EQ(
            port.SubmitSend(connection.server, &payload[t], 1, &tags[t * kSendsPerThread + i]), 0);
      }
    });
  }
  std::map<void*, int> completed;
  // This thread takes completions while the others are still submitting, so Wait runs alongside
  // the submissions.
  for (int n = 0; n < kThreads * kSendsPerThread; ++n) {
    void* data = nullptr;
    int result = 0;
    ASSERT_TRUE(port.Wait(&data, &result));
    EXPECT_EQ(result, 1);
    ++completed[data];
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(completed.size(), tags.size());
  // One map entry per tag, each with a count of 1, shows that no completion was lost or delivered
  // twice.
  for (const auto& [data, count] : completed) EXPECT_EQ(count, 1);

  // Only per-thread byte counts are checked, since sends from different threads may arrive
  // interleaved in any order.
  const std::string arrived = RecvExactly(connection.client, tags.size());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), payload[t]), kSendsPerThread);
  }
}

}  // namespace
}  // namespace platform
