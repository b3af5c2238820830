#include "platform/splice_pipe.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/sync.h"
#include "testing/loopback_pair.h"

namespace platform {
namespace {

using Connection = testing_support::LoopbackPair;
using testing_support::PatternBytes;

// Sends `data` in pieces, then ends the sending side; stops at a failed send.
void SendAndEnd(SOCKET s, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const int n =
        Send(s, data.data() + at, static_cast<int>(std::min<size_t>(65536, data.size() - at)), 0);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
  Shutdown(s, SD_SEND);
}

std::string ReadToEnd(SOCKET s) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const int n = Recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Moves what `from` sends through `pipe` to `to` until a Fill or a Drain
// gives anything but ESP_MOVED (or `from` is silent for 10 s): that result.
ESplice MoveAll(SplicePipe& pipe, SOCKET from, SOCKET to) {
  for (;;) {
    if (WaitReadable(from, 10000) != 1) return ESP_WOULD_BLOCK;
    size_t moved = 0;
    const ESplice filled = pipe.Fill(from, &moved);
    if (filled != ESP_MOVED) return filled;
    const ESplice drained = pipe.Drain(to, false, &moved);
    if (drained != ESP_MOVED) return drained;
  }
}

// Refuses splice as an unwilling kernel would, for one test.
class SpliceRefusedForTest {
 public:
  SpliceRefusedForTest(bool in, bool out) { SetSpliceRefusedForTesting(in, out); }
  ~SpliceRefusedForTest() { SetSpliceRefusedForTesting(false, false); }
};

size_t OpenDescriptorCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(SplicePipe, BytesArriveWholeAndInOrder) {
  SplicePipe probe;
  ASSERT_TRUE(probe.Open());
  // The capacity asked for is well within the kernel's default limit.
  EXPECT_EQ(probe.Capacity(), kSplicePipeBytes);
  const size_t capacity = probe.Capacity();
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"nothing", 0},
      {"one byte", 1},
      {"one byte short of the pipe", capacity - 1},
      {"the pipe's capacity", capacity},
      {"one byte past it", capacity + 1},
      {"three pipes and a bit", 3 * capacity + 4097},
      {"10 MiB", size_t{10} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection source, destination;
    ASSERT_TRUE(source.ok() && destination.ok());
    const std::string data = PatternBytes(c.size);
    std::string received;
    std::thread writer([&] { SendAndEnd(source.peer, data); });
    std::thread reader([&] { received = ReadToEnd(destination.peer); });
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    EXPECT_EQ(MoveAll(pipe, source.near, destination.near), ESP_ENDED);
    EXPECT_EQ(pipe.Held(), 0u);
    Shutdown(destination.near, SD_SEND);
    writer.join();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes differ";
  }
}

TEST(SplicePipe, FillNeverWaitsForABlockingSocket) {
  Connection source;
  ASSERT_TRUE(source.ok());
  ASSERT_FALSE(IsNonBlocking(source.near));
  // Without a receive time-out a waiting splice would wait for ever: a byte
  // sent late lets a wrong wait end, and shows as ESP_MOVED.
  Event done(/*manualReset=*/true);
  std::thread rescue([&] {
    if (!done.Wait(20000)) Send(source.peer, "x", 1, 0);
  });
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  size_t moved = 99;
  EXPECT_EQ(pipe.Fill(source.near, &moved), ESP_WOULD_BLOCK);
  EXPECT_EQ(moved, 0u);
  done.Set();
  rescue.join();
}

TEST(SplicePipe, SourceEnds) {
  struct Case {
    const char* name;
    bool reset;  // the source's peer closes with RST instead of FIN
    ESplice expected;
  };
  const Case cases[] = {
      {"closed in order", false, ESP_ENDED},
      {"reset", true, ESP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection source;
    ASSERT_TRUE(source.ok());
    if (c.reset) {
      AbortiveClose(source.peer);
    } else {
      CloseSocket(source.peer);
    }
    source.peer = INVALID_SOCKET;
    ASSERT_EQ(WaitReadable(source.near, 10000), 1);
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    size_t moved = 0;
    EXPECT_EQ(pipe.Fill(source.near, &moved), c.expected);
    EXPECT_EQ(moved, 0u);
  }
}

TEST(SplicePipe, UrgentDataIsLeftToARead) {
  Connection source;
  ASSERT_TRUE(source.ok());
  ASSERT_EQ(Send(source.peer, "ab", 2, 0), 2);
  ASSERT_EQ(Send(source.peer, "U", 1, MSG_OOB), 1);
  ASSERT_EQ(Send(source.peer, "cd", 2, 0), 2);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  // A splice stops at the urgent byte; that is not the end of the stream.
  ESplice filled = ESP_MOVED;
  while (filled == ESP_MOVED || filled == ESP_WOULD_BLOCK) {
    ASSERT_EQ(WaitReadable(source.near, 10000), 1);
    size_t moved = 0;
    filled = pipe.Fill(source.near, &moved);
  }
  EXPECT_EQ(filled, ESP_UNSUPPORTED);
  std::string held(8, '\0');
  held.resize(static_cast<size_t>(std::max(0L, pipe.TakeHeld(held.data(), held.size()))));
  EXPECT_EQ(held, "ab");
  std::string rest(8, '\0');
  rest.resize(static_cast<size_t>(
      std::max(0, Recv(source.near, rest.data(), static_cast<int>(rest.size()), 0))));
  EXPECT_EQ(rest, "cd");
}

TEST(SplicePipe, DestinationThatFailsEndsTheMove) {
  struct Case {
    const char* name;
    bool closed;  // the destination's peer is gone; else it stays and reads nothing
  };
  const Case cases[] = {
      {"destination closed", true},
      {"destination stops reading: the send time-out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection source, destination;
    ASSERT_TRUE(source.ok() && destination.ok());
    if (c.closed) {
      CloseSocket(destination.peer);
      destination.peer = INVALID_SOCKET;
    }
    SetSendTimeoutMs(destination.near, 200);
    // Far more than the pipe and both socket buffers hold.
    std::thread writer([&] { SendAndEnd(source.peer, PatternBytes(size_t{64} << 20)); });
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    const ESplice result = MoveAll(pipe, source.near, destination.near);
    const int error = LastSocketError();
    EXPECT_EQ(result, ESP_FAILED);
    if (!c.closed) {
      EXPECT_EQ(error, kErrWouldBlock);
    }
    // Closed with bytes unread, the source resets: the writer's blocked send fails.
    CloseSocket(source.near);
    source.near = INVALID_SOCKET;
    writer.join();
  }
}

TEST(SplicePipe, RefusalIsReportedOnlyBeforeASpliceWorked) {
  struct Case {
    const char* name;
    bool refuseIn;
    bool refuseOut;
    bool workedBefore;  // a first piece went through before splice is refused
    ESplice fill;
    ESplice drain;  // when the fill moved the piece
  };
  const Case cases[] = {
      {"into the pipe, at first", true, false, false, ESP_UNSUPPORTED, ESP_MOVED},
      {"out of the pipe, at first", false, true, false, ESP_MOVED, ESP_UNSUPPORTED},
      {"into the pipe, after it worked", true, false, true, ESP_FAILED, ESP_MOVED},
      {"out of the pipe, after it worked", false, true, true, ESP_MOVED, ESP_FAILED},
  };
  const std::string piece = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection source, destination;
    ASSERT_TRUE(source.ok() && destination.ok());
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    size_t moved = 0;
    if (c.workedBefore) {
      ASSERT_EQ(Send(source.peer, "w", 1, 0), 1);
      ASSERT_EQ(WaitReadable(source.near, 10000), 1);
      ASSERT_EQ(pipe.Fill(source.near, &moved), ESP_MOVED);
      ASSERT_EQ(pipe.Drain(destination.near, false, &moved), ESP_MOVED);
      char w = 0;
      ASSERT_EQ(Recv(destination.peer, &w, 1, 0), 1);
    }
    SpliceRefusedForTest refused(c.refuseIn, c.refuseOut);
    ASSERT_EQ(Send(source.peer, piece.data(), static_cast<int>(piece.size()), 0),
              static_cast<int>(piece.size()));
    ASSERT_EQ(WaitReadable(source.near, 10000), 1);
    EXPECT_EQ(pipe.Fill(source.near, &moved), c.fill);
    if (c.fill != ESP_MOVED) {
      // Nothing was taken: the socket still has the piece for a plain read.
      EXPECT_EQ(pipe.Held(), 0u);
      std::string rest(piece.size(), '\0');
      EXPECT_EQ(Recv(source.near, rest.data(), static_cast<int>(rest.size()), 0),
                static_cast<int>(piece.size()));
      EXPECT_EQ(rest, piece);
      continue;
    }
    // A socket's bytes may come in more than one splice.
    while (pipe.Held() < piece.size() && pipe.Fill(source.near, &moved) == ESP_MOVED) {
    }
    ASSERT_EQ(pipe.Held(), piece.size());
    EXPECT_EQ(pipe.Drain(destination.near, false, &moved), c.drain);
    if (c.drain == ESP_UNSUPPORTED) {
      // Every byte is still held, for the copy that takes over.
      std::string held(piece.size() + 1, '\0');
      EXPECT_EQ(pipe.TakeHeld(held.data(), held.size()), static_cast<long>(piece.size()));
      held.resize(piece.size());
      EXPECT_EQ(held, piece);
      EXPECT_EQ(pipe.Held(), 0u);
    }
  }
}

TEST(SplicePipe, ClosesItsDescriptors) {
  const size_t before = OpenDescriptorCount();
  {
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    // A second Open keeps the pipe it has.
    ASSERT_TRUE(pipe.Open());
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace platform
