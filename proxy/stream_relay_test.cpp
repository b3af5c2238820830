#include "proxy/stream_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/splice_pipe.h"
#include "proxy/tunnel.h"
#include "testing/local_http_server.h"
#include "testing/loopback_pair.h"

namespace {

using platform::INVALID_SOCKET;
using platform::SOCKET;
using testing_support::LocalConnection;
using testing_support::LocalHttpServer;

using Connection = testing_support::LoopbackPair;
using testing_support::PatternBytes;

bool SendWholeTo(SOCKET s, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const int n = platform::Send(s, data.data() + at,
                                 static_cast<int>(std::min<size_t>(65536, data.size() - at)), 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(SOCKET s) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const int n = platform::Recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// The ways a stream's bytes can go: spliced, or copied because the kernel
// refused a splice one way or the other at the start, or because the caller
// asked for copying.
struct Mode {
  const char* name;
  bool splice;  // what the caller asks for
  bool refuseIn;
  bool refuseOut;
  bool splices;  // the mover still splices at the end
};
const Mode kModes[] = {
    {"spliced", true, false, false, true},
    {"splice refused into the pipe", true, true, false, false},
    {"splice refused out of the pipe", true, false, true, false},
    {"copying asked for", false, false, false, false},
};

class SpliceRefusedForTest {
 public:
  explicit SpliceRefusedForTest(const Mode& mode) {
    platform::SetSpliceRefusedForTesting(mode.refuseIn, mode.refuseOut);
  }
  ~SpliceRefusedForTest() { platform::SetSpliceRefusedForTesting(false, false); }
};

TEST(StreamMover, SplicesWhereTheKernelAllowsAndCopiesElse) {
  const std::string data = PatternBytes((size_t{1} << 20) + 3);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    SpliceRefusedForTest refused(mode);
    Connection source, destination;
    ASSERT_TRUE(source.ok() && destination.ok());
    std::thread writer([&] {
      SendWholeTo(source.peer, data);
      platform::Shutdown(source.peer, platform::SD_SEND);
    });
    std::string received;
    std::thread reader([&] { received = ReadToEnd(destination.peer); });
    char buffer[kTunnelReadSize];
    ECopy moved = EC_OK;
    {
      CStreamMover mover(buffer, sizeof(buffer), mode.splice);
      while (moved == EC_OK && platform::WaitReadable(source.near, 10000) == 1) {
        moved = mover.MoveAvailable(source.near, destination.near, true);
      }
      EXPECT_EQ(mover.Splicing(), mode.splices);
    }
    EXPECT_EQ(moved, EC_ENDED);
    platform::Shutdown(destination.near, platform::SD_SEND);
    writer.join();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes differ";
  }
}

TEST(StreamRelay, TenMebibytesArriveByteExact) {
  const std::string body = PatternBytes(size_t{10} << 20);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const bool tunnel : {false, true}) {
    for (const Mode& mode : kModes) {
      // The tunnel splices where it can; only the stream relay is told.
      if (tunnel && !mode.splice) continue;
      for (const bool browserDoneFirst : {false, true}) {
        const std::string name = std::string(tunnel ? "pass-through tunnel, " : "stream relay, ") +
                                 mode.name +
                                 (browserDoneFirst ? ", browser done sending first" : "");
        SCOPED_TRACE(name);
        SpliceRefusedForTest refused(mode);
        // The origin answers once it has the request and, when the browser
        // is done sending first, its end as well: the answer then goes by
        // the drain after the browser's end.
        LocalHttpServer origin([&](LocalConnection& conn) {
          std::string head;
          if (!conn.ReadHead(&head)) return;
          if (browserDoneFirst) conn.ReadToClose();
          conn.Write(answer);
        });
        Connection browser;
        ASSERT_TRUE(browser.ok());
        std::string received;
        std::thread reader([&] { received = ReadToEnd(browser.peer); });
        std::thread relay([&] {
          if (tunnel) {
            PassThrough(browser.near, "127.0.0.1", origin.port(), request);
            return;
          }
          SOCKET s = INVALID_SOCKET;
          if (!ConnectToOrigin(&s, "127.0.0.1", origin.port())) return;
          StreamRelay(s, browser.near, std::string(), 0, kTunnelReadSize, mode.splice);
          platform::CloseSocket(s);
        });
        // The tunnel sends the request it was opened with; the stream relay
        // carries the browser's.
        if (!tunnel) {
          EXPECT_TRUE(SendWholeTo(browser.peer, request));
        }
        if (browserDoneFirst) platform::Shutdown(browser.peer, platform::SD_SEND);
        relay.join();
        // The relay leaves the browser's socket open; its end ends the reader.
        platform::Shutdown(browser.near, platform::SD_BOTH);
        reader.join();
        EXPECT_EQ(received.size(), answer.size());
        EXPECT_TRUE(received == answer) << "the bytes differ";
      }
    }
  }
}

}  // namespace
