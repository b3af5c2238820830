#include "http_server/iocp_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/completion_port.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {

using platform::INVALID_SOCKET;
using platform::SOCKET;

constexpr uint32_t kReadTimeoutMs = 10000;
const char kNoRing[] = "io_uring is not available here: the ring can't be created";

// A connected pair on 127.0.0.1: `client` is the far end a test drives,
// `server` the end handed to the relay. Reads on either time out, so a
// broken relay fails a test instead of hanging it.
bool ConnectPair(SOCKET* client, SOCKET* server) {
  const uint32_t loopback = platform::InetAddr("127.0.0.1");
  SOCKET listener = platform::CreateTcpSocket();
  uint16_t port = 0;
  bool ok = listener != INVALID_SOCKET && platform::Bind(listener, loopback, 0) == 0 &&
            platform::Listen(listener, 4) == 0 && platform::GetSockNamePort(listener, &port) == 0;
  *client = ok ? platform::CreateTcpSocket() : INVALID_SOCKET;
  ok = ok && *client != INVALID_SOCKET &&
       platform::Connect(*client, loopback, platform::Htons(port)) == 0;
  *server = ok ? platform::Accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  platform::CloseSocket(listener);
  ok = ok && *server != INVALID_SOCKET;
  for (SOCKET s : {*client, *server}) {
    if (s != INVALID_SOCKET) platform::SetRecvTimeoutMs(s, kReadTimeoutMs);
  }
  return ok;
}

bool SendAll(SOCKET s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = platform::Send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Up to `count` bytes; fewer when the peer closes or a read times out.
std::string RecvExactly(SOCKET s, size_t count) {
  std::string out;
  char buffer[16384];
  while (out.size() < count) {
    const size_t want = std::min(sizeof(buffer), count - out.size());
    const int n = platform::Recv(s, buffer, static_cast<int>(want), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer's orderly close arrives before any byte or the time-out.
bool SeesEndOfStream(SOCKET s) {
  char c = 0;
  return platform::Recv(s, &c, 1, 0) == 0;
}

bool IsOpenSocket(SOCKET s) {
  uint16_t port = 0;
  return platform::GetSockNamePort(s, &port) == 0;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Bytes whose order matters: a reordered or repeated 8192-byte block differs.
std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Two connections, x-a and y-b, with a and b relayed: x talks to y.
struct Relayed {
  SOCKET x = INVALID_SOCKET;
  SOCKET a = INVALID_SOCKET;
  SOCKET y = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;

  Relayed() = default;
  Relayed(const Relayed&) = delete;
  Relayed& operator=(const Relayed&) = delete;
  // The test's own ends only; a and b belong to the relay once handed over.
  ~Relayed() {
    for (SOCKET s : {x, y}) {
      if (s != INVALID_SOCKET) platform::CloseSocket(s);
    }
  }
  bool Connect() { return ConnectPair(&x, &a) && ConnectPair(&y, &b); }
  bool HandTo(CIocpRelay& relay) {
    if (!relay.AddSocketPair(a, b)) return false;
    relay.PostReceive(a);
    relay.PostReceive(b);
    return true;
  }
  void CloseServerEnds() {
    platform::CloseSocket(a);
    platform::CloseSocket(b);
  }
};

class CIocpRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!relay.Start()) GTEST_SKIP() << kNoRing;
  }
  CIocpRelay relay;
};

// Sends `size` bytes each way at once and checks both streams arrive whole
// and in order.
void ExpectBothWays(Relayed& pair, size_t size, uint32_t seed) {
  const std::string forward = Pattern(size, seed);
  const std::string backward = Pattern(size, seed + 1);
  bool forwardSent = false;
  bool backwardSent = false;
  std::thread forwardSender([&] { forwardSent = SendAll(pair.x, forward); });
  std::thread backwardSender([&] { backwardSent = SendAll(pair.y, backward); });
  std::string atY;
  std::thread forwardReader([&] { atY = RecvExactly(pair.y, size); });
  const std::string atX = RecvExactly(pair.x, size);
  forwardReader.join();
  forwardSender.join();
  backwardSender.join();
  EXPECT_TRUE(forwardSent && backwardSent) << size << " bytes";
  EXPECT_EQ(atY.size(), size);
  EXPECT_TRUE(atY == forward) << size << " bytes from x to y differ";
  EXPECT_EQ(atX.size(), size);
  EXPECT_TRUE(atX == backward) << size << " bytes from y to x differ";
}

TEST_F(CIocpRelayTest, DataFlowsBothWaysInOrder) {
  Relayed pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.HandTo(relay));
  // One stream carries every size in turn: each must end exactly where the
  // next begins.
  const size_t sizes[] = {1, 8191, 8192, 8193, 100000, 3 * 1024 * 1024 + 17};
  uint32_t seed = 1;
  for (size_t size : sizes) ExpectBothWays(pair, size, seed += 2);
}

TEST_F(CIocpRelayTest, ManyPairsAtOnceKeepEachStreamInOrder) {
  constexpr int kPairs = 6;
  std::vector<std::unique_ptr<Relayed>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Relayed>());
    ASSERT_TRUE(pairs.back()->Connect());
    ASSERT_TRUE(pairs.back()->HandTo(relay));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&pairs, i] { ExpectBothWays(*pairs[i], 300000, 100u + 2u * i); });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(CIocpRelayTest, FullBufferReceiveGivesOneFullSendAndANewReceive) {
  Relayed pair;
  ASSERT_TRUE(pair.Connect());
  const std::string block = Pattern(kIoBufferSize, 7);
  ASSERT_TRUE(SendAll(pair.x, block));
  // The whole block waits on a before the first receive starts, so that
  // receive takes all of it at once.
  std::string peeked(kIoBufferSize, '\0');
  ASSERT_TRUE(WaitUntil([&] {
    return platform::Recv(pair.a, peeked.data(), kIoBufferSize, platform::kMsgPeek) ==
           kIoBufferSize;
  }));
  ASSERT_TRUE(pair.HandTo(relay));

  EXPECT_TRUE(RecvExactly(pair.y, kIoBufferSize) == block);
  ASSERT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nReceivesStarted == 3; }));
  const CIocpRelay::Counters counters = relay.GetCountersForTesting();
  EXPECT_EQ(counters.nSendsStarted, 1u);
  EXPECT_EQ(counters.nSendBytesStarted, static_cast<uint64_t>(kIoBufferSize));
  // The new receive on a carries what follows.
  ASSERT_TRUE(SendAll(pair.x, "next"));
  EXPECT_EQ(RecvExactly(pair.y, 4), "next");
}

TEST_F(CIocpRelayTest, OneSideClosingClosesBothSocketsOnce) {
  struct Case {
    const char* name;
    bool closeX;  // else y closes
  };
  const Case cases[] = {{"x closes", true}, {"y closes", false}};
  uint64_t closedBefore = 0;
  for (const Case& c : cases) {
    Relayed pair;
    ASSERT_TRUE(pair.Connect()) << c.name;
    ASSERT_TRUE(pair.HandTo(relay)) << c.name;
    ASSERT_TRUE(SendAll(pair.x, "ping")) << c.name;
    ASSERT_EQ(RecvExactly(pair.y, 4), "ping") << c.name;

    SOCKET& closing = c.closeX ? pair.x : pair.y;
    const SOCKET other = c.closeX ? pair.y : pair.x;
    platform::CloseSocket(closing);
    closing = INVALID_SOCKET;
    EXPECT_TRUE(SeesEndOfStream(other)) << c.name;
    // Both directions' receives have come back by now; the second one finds
    // the pair closed and must not close the same handles again.
    EXPECT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nOutstanding == 0; }))
        << c.name;
    EXPECT_EQ(relay.GetCountersForTesting().nSocketsClosed - closedBefore, 2u) << c.name;
    closedBefore = relay.GetCountersForTesting().nSocketsClosed;
    EXPECT_FALSE(IsOpenSocket(pair.a)) << c.name;
    EXPECT_FALSE(IsOpenSocket(pair.b)) << c.name;
    EXPECT_EQ(relay.PostSend(pair.a, "late", 0), platform::kErrBadF) << c.name;
  }
}

TEST_F(CIocpRelayTest, ClosedPairDoesNotTouchSocketsThatReuseItsNumbers) {
  Relayed first;
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.HandTo(relay));
  platform::CloseSocket(first.x);
  first.x = INVALID_SOCKET;
  ASSERT_TRUE(SeesEndOfStream(first.y));
  ASSERT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nOutstanding == 0; }));

  // The next sockets most likely get the numbers just freed; a stale close
  // from the finished pair would end them.
  Relayed second;
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second.HandTo(relay));
  ExpectBothWays(second, 20000, 55);
  EXPECT_EQ(relay.GetCountersForTesting().nSocketsClosed, 2u);
}

TEST_F(CIocpRelayTest, StopEndsTheWorkerAndFreesKeysButLeavesSocketsOpen) {
  Relayed pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.HandTo(relay));
  ASSERT_TRUE(relay.AddSocket(pair.a));  // a second key for a, also freed by Stop
  EXPECT_EQ(relay.GetKeyCount(), 3u);
  ASSERT_TRUE(SendAll(pair.x, "before"));
  ASSERT_EQ(RecvExactly(pair.y, 6), "before");
  ASSERT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nOutstanding == 2; }));

  relay.Stop();
  EXPECT_FALSE(relay.IsStarted());
  EXPECT_EQ(relay.GetThreadCount(), 0u);
  EXPECT_EQ(relay.GetKeyCount(), 0u);
  EXPECT_EQ(relay.GetCountersForTesting().nOutstanding, 0u);
  EXPECT_EQ(relay.GetCountersForTesting().nSocketsClosed, 0u);

  // Nothing reads a or b any more, and both still work.
  ASSERT_TRUE(SendAll(pair.x, "after"));
  EXPECT_EQ(RecvExactly(pair.a, 5), "after");
  ASSERT_TRUE(SendAll(pair.b, "back"));
  EXPECT_EQ(RecvExactly(pair.y, 4), "back");

  // A stopped relay starts again with a fresh port.
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(pair.HandTo(relay));
  ExpectBothWays(pair, 50000, 9);
  relay.Stop();
  pair.CloseServerEnds();
}

TEST_F(CIocpRelayTest, StartTwiceKeepsOnePortAndOneWorker) {
  EXPECT_TRUE(relay.Start());
  EXPECT_TRUE(relay.IsStarted());
  EXPECT_EQ(relay.GetThreadCount(), 1u);
  Relayed pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.HandTo(relay));
  ExpectBothWays(pair, 10000, 3);
}

TEST_F(CIocpRelayTest, PostSendResults) {
  Relayed pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(relay.AddSocketPair(pair.a, pair.b));
  struct Case {
    const char* name;
    SOCKET target;
    std::string data;
    int length;  // 0: the data as a NUL-terminated text
    int result;
    std::string arrives;  // at x, before the marker that follows each case
  };
  const std::string full = Pattern(kIoBufferSize, 11);
  const std::string over = Pattern(kIoBufferSize + 1, 12);
  const std::string text(kIoBufferSize + 1, 't');
  const Case cases[] = {
      {"text measured at its NUL", pair.a, std::string("hello\0world", 11), 0, WSA_IO_PENDING,
       "hello"},
      {"bytes with a NUL", pair.a, std::string("a\0b", 3), 3, WSA_IO_PENDING,
       std::string("a\0b", 3)},
      {"a full buffer", pair.a, full, kIoBufferSize, WSA_IO_PENDING, full},
      {"one byte over", pair.a, over, kIoBufferSize + 1, platform::kErrMsgSize, ""},
      {"text one byte over", pair.a, text, 0, platform::kErrMsgSize, ""},
      {"negative length", pair.a, "xyz", -1, platform::kErrMsgSize, ""},
      {"socket never added", pair.x, "zzz", 3, platform::kErrBadF, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay.PostSend(c.target, c.data.c_str(), c.length), c.result) << c.name;
    ASSERT_EQ(relay.PostSend(pair.a, "#", 1), WSA_IO_PENDING) << c.name;
    EXPECT_TRUE(RecvExactly(pair.x, c.arrives.size() + 1) == c.arrives + "#") << c.name;
  }
  relay.Stop();
  pair.CloseServerEnds();
}

TEST(CIocpRelay, StartFailsAndTheRelayStaysStopped) {
  struct Case {
    const char* name;
    std::function<void(bool)> fail;
  };
  const Case cases[] = {
      {"ring can't be created", platform::SetCompletionPortCreationFailsForTesting},
      {"worker can't be created", platform::SetThreadCreationFailsForTesting},
  };
  for (const Case& c : cases) {
    CIocpRelay relay;
    c.fail(true);
    const bool started = relay.Start();
    c.fail(false);
    EXPECT_FALSE(started) << c.name;
    EXPECT_FALSE(relay.IsStarted()) << c.name;
    EXPECT_EQ(relay.GetThreadCount(), 0u) << c.name;

    // A stopped relay keeps nothing a caller hands it, and frees what it
    // allocated for a refused operation.
    Relayed pair;
    ASSERT_TRUE(pair.Connect()) << c.name;
    EXPECT_FALSE(relay.AddSocketPair(pair.a, pair.b)) << c.name;
    EXPECT_FALSE(relay.AddSocket(pair.a)) << c.name;
    EXPECT_EQ(relay.GetKeyCount(), 0u) << c.name;
    relay.PostReceive(pair.a);
    EXPECT_EQ(relay.PostSend(pair.a, "hi", 0), platform::kErrBadF) << c.name;
    EXPECT_EQ(relay.GetCountersForTesting().nReceivesStarted, 0u) << c.name;
    relay.Stop();
    EXPECT_TRUE(IsOpenSocket(pair.a)) << c.name;
    pair.CloseServerEnds();
  }
}

TEST(CIocpRelay, StopOnANeverStartedRelayDoesNothing) {
  CIocpRelay relay;
  relay.Stop();
  relay.Stop();
  EXPECT_FALSE(relay.IsStarted());
  EXPECT_EQ(relay.GetThreadCount(), 0u);
  EXPECT_EQ(relay.GetKeyCount(), 0u);
}

TEST(CIocpRelay, SingleSocketDropsWhatArrivesAndClosesAlone) {
  CIocpRelay relay;
  if (!relay.Start()) GTEST_SKIP() << kNoRing;
  SOCKET x = INVALID_SOCKET;
  SOCKET a = INVALID_SOCKET;
  ASSERT_TRUE(ConnectPair(&x, &a));
  ASSERT_TRUE(relay.AddSocket(a));
  relay.PostReceive(a);
  ASSERT_TRUE(SendAll(x, Pattern(20000, 4)));
  // Sends on a single socket still work.
  EXPECT_EQ(relay.PostSend(a, "hey", 0), WSA_IO_PENDING);
  EXPECT_EQ(RecvExactly(x, 3), "hey");
  platform::CloseSocket(x);
  EXPECT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nSocketsClosed == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return relay.GetCountersForTesting().nOutstanding == 0; }));
  EXPECT_FALSE(IsOpenSocket(a));
}

}  // namespace
