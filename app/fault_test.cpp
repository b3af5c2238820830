// The tarnwick program under faults of its peers: origins that reset, stay
// silent or never end their header, names that don't resolve, and browsers
// that leave in the middle of a stream. Each fault ends only its own request:
// other browsers are served meanwhile, the process lives on, its memory stays
// bounded and no thread is left behind once the faults are over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;
using testing_support::LocalConnection;
using testing_support::LocalHttpServer;
using testing_support::TestClient;

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

// The proxy's own time-outs that these cases wait for or must stay below:
// the tunnel and stream idle time-out and the origin read time-out.
constexpr uint32_t kIdleTimeoutMs = 20000;
constexpr uint32_t kOriginTimeoutMs = 60000;
// A close that the fault itself causes comes at once; waiting for it less
// than the idle time-out tells it apart from the close after silence.
constexpr uint32_t kFaultCloseMs = 15000;
static_assert(kFaultCloseMs < kIdleTimeoutMs);

std::string Get(const std::string& hostPort, const std::string& path) {
  return "GET http://" + hostPort + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
}

std::string Origin(const LocalHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// A "Name:  value kB" line of /proc/<pid>/status in kB; -1 when missing.
long StatusKb(int pid, const std::string& name) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

int ThreadCount(int pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Each thread's name, kernel wait channel and system call, one per line: what
// a thread that never ends is blocked in.
std::string ThreadReport(int pid) {
  std::string report;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    const fs::path task = it->path();
    std::string comm = ReadFile(task / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string syscall = ReadFile(task / "syscall");
    report += task.filename().string() + " " + comm + " wchan=" + ReadFile(task / "wchan") +
              " syscall=" + syscall.substr(0, syscall.find(' ')) + "\n";
  }
  return report;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  for (int waited = 0; !done(); waited += 50) {
    if (waited >= ms) return false;
    SleepMs(50);
  }
  return true;
}

// What one origin saw. `released` is set once the proxy has let go of the
// origin connection: a write failed or a read found it closed.
struct OriginLog {
  std::atomic<bool> reached{false};
  std::atomic<bool> released{false};
  std::atomic<size_t> written{0};
};

using OriginScript = std::function<void(LocalConnection&, OriginLog&)>;

// Sends `bytes`, waits a moment so that they reach the proxy, then resets.
OriginScript ResetAfter(std::string bytes) {
  return [bytes](LocalConnection& c, OriginLog& log) {
    log.written = bytes.size();
    c.Write(bytes);
    c.Sleep(300);
    c.Reset();
  };
}

// Sends `head`, then 64 KiB blocks of body again and again until the proxy is gone or
// `cap` bytes went out.
OriginScript Endless(std::string head, size_t cap) {
  return [head, cap](LocalConnection& c, OriginLog& log) {
    const std::string filler(64 * kKiB, 'a');
    bool ok = c.Write(head);
    size_t written = head.size();
    while (ok && written < cap) {
      ok = c.Write(filler);
      written += filler.size();
      log.written = written;
    }
    log.released = !ok;
  };
}

// A header that never ends: one padding line after another.
OriginScript EndlessHead(size_t cap) {
  return [cap](LocalConnection& c, OriginLog& log) {
    std::string lines;
    while (lines.size() < 64 * kKiB) lines += "X-Pad: " + std::string(120, 'p') + "\r\n";
    bool ok = c.Write("HTTP/1.1 200 OK\r\n");
    size_t written = 0;
    while (ok && written < cap) {
      ok = c.Write(lines);
      written += lines.size();
      log.written = written;
    }
    log.released = !ok;
  };
}

// Takes the request and answers nothing, until the proxy closes.
OriginScript Silent() {
  return [](LocalConnection& c, OriginLog& log) {
    c.SetReadTimeoutMs(static_cast<int>(3 * kOriginTimeoutMs));
    c.ReadToClose();
    log.released = true;
  };
}

enum class Browser {
  kReads,        // reads the answer to its end
  kLeaves,       // reads some of a stream, then closes
  kResetsEarly,  // reads some of a stream, then resets
};

enum class Answer {
  kNothing,         // closed without a byte
  kWholeOrNothing,  // nothing, or an answer whose Content-Length is its body
  kHeadThenCut,     // the origin's head unchanged, then less body than announced
  kAny,             // the browser left; only the origin side is checked
};

struct FaultCase {
  const char* name;
  const char* host;  // null: the case's own origin
  const char* path;
  OriginScript origin;  // null: the origin sends `sent` and resets
  std::string sent;     // what the origin sends before it resets
  Browser browser;
  Answer answer;
  bool bOriginReleased;   // the proxy must close the origin connection
  size_t maxOriginBytes;  // the most the proxy may take from the origin; 0: no bound
};

// What one case's browser received, and whether the proxy closed on it.
struct FaultResult {
  std::string reply;
  bool bClosed = false;
};

FaultResult RunBrowser(uint16_t proxyPort, const std::string& request, Browser browser,
                       uint32_t readMs) {
  FaultResult result;
  if (browser == Browser::kReads) {
    TestClient client;
    if (!client.Connect(proxyPort) || !client.Send(request)) return result;
    result.reply = client.ReadToClose(readMs);
    // Readable with nothing more to read: the end came from the proxy, not
    // from the wait running out.
    result.bClosed = client.ClosedWithoutReply(0);
    return result;
  }
  // A socket of its own, since a reset closes it.
  const platform::SOCKET s = platform::CreateTcpSocket();
  if (s == platform::INVALID_SOCKET) return result;
  if (platform::Connect(s, platform::InetAddr("127.0.0.1"), platform::Htons(proxyPort)) == 0 &&
      platform::Send(s, request.data(), static_cast<int>(request.size()), 0) ==
          static_cast<int>(request.size())) {
    char buffer[16 * kKiB];
    while (result.reply.size() < 256 * kKiB && platform::WaitReadable(s, readMs) > 0) {
      const int n = platform::Recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      result.reply.append(buffer, static_cast<size_t>(n));
    }
  }
  if (browser == Browser::kResetsEarly) {
    platform::AbortiveClose(s);
  } else {
    platform::CloseSocket(s);
  }
  return result;
}

std::string CheckAnswer(const FaultCase& c, const FaultResult& r) {
  const size_t headEnd = r.reply.find("\r\n\r\n");
  switch (c.answer) {
    case Answer::kNothing:
      if (!r.reply.empty()) return "answered " + r.reply.substr(0, 200);
      if (!r.bClosed) return "the connection was not closed";
      return "";
    case Answer::kWholeOrNothing: {
      if (!r.bClosed) return "the connection was not closed";
      if (r.reply.empty()) return "";
      if (headEnd == std::string::npos) return "a reply without a whole head";
      const std::string head = r.reply.substr(0, headEnd + 4);
      const std::string body = r.reply.substr(headEnd + 4);
      if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") ==
          std::string::npos) {
        return "the Content-Length is not the body's " + std::to_string(body.size()) +
               " bytes: " + head;
      }
      const std::string sentBody = c.sent.substr(c.sent.find("\r\n\r\n") + 4);
      if (sentBody.compare(0, body.size(), body) != 0) return "the body is not what was sent";
      return "";
    }
    case Answer::kHeadThenCut: {
      if (!r.bClosed) return "the stream did not end when the origin reset";
      const size_t sentHeadEnd = c.sent.find("\r\n\r\n") + 4;
      if (r.reply.compare(0, sentHeadEnd, c.sent, 0, sentHeadEnd) != 0) {
        return "the head was changed: " + r.reply.substr(0, 300);
      }
      const std::string head = c.sent.substr(0, sentHeadEnd);
      const size_t at = head.find("Content-Length: ");
      const size_t announced = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      if (r.reply.size() - sentHeadEnd >= announced) return "the whole body arrived";
      if (c.sent.compare(0, r.reply.size(), r.reply) != 0) return "the body was changed";
      return "";
    }
    case Answer::kAny:
      return "";
  }
  return "unknown answer kind";
}

class FaultTest : public TarnwickTest {
 protected:
  // A whole answer from the healthy origin.
  bool Healthy(uint16_t proxyPort, const std::string& request) const {
    const std::string reply = testing_support::Exchange(proxyPort, request, 30000);
    return reply.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0 &&
           reply.find("\r\nContent-Length: 7\r\n") != std::string::npos && reply.size() >= 7 &&
           reply.compare(reply.size() - 7, 7, "healthy") == 0;
  }

  bool ProxyAlive() const {
    return platform::WaitProcess(m_nProxyPid, 0) == platform::WaitResult::kTimedOut;
  }
};

TEST_F(FaultTest, EachFaultEndsOnlyItsOwnRequestAndLeavesNoThreadBehind) {
  const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const std::string shortBody(400, 'b');
  const std::string streamBody(1536 * kKiB, 's');
  const std::string tunnelBody(100 * kKiB, 't');
  const std::string streamHead = okHead + "Content-Length: 1073741824\r\n\r\n";
  const std::string videoHead = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n";
  const std::vector<FaultCase> cases = {
      {"reset mid-body with a length", nullptr, "/a.txt", nullptr,
       okHead + "Content-Length: 1000\r\n\r\n" + shortBody, Browser::kReads, Answer::kNothing,
       false, 0},
      {"reset mid-body without a length", nullptr, "/b.txt", nullptr, okHead + "\r\n" + shortBody,
       Browser::kReads, Answer::kWholeOrNothing, false, 0},
      {"reset mid-stream", nullptr, "/c.bin", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 3145728\r\n\r\n" +
           streamBody,
       Browser::kReads, Answer::kHeadThenCut, false, 0},
      {"reset mid-tunnel", nullptr, "/d.mp4", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1048576\r\n\r\n" + tunnelBody,
       Browser::kReads, Answer::kHeadThenCut, false, 0},
      // Past 1 MiB without its end the header is given up; only socket
      // buffers add to what the proxy may take.
      {"endless header", nullptr, "/e.html", EndlessHead(512 * kMiB), "", Browser::kReads,
       Answer::kNothing, true, 64 * kMiB},
      {"origin never answers", nullptr, "/f.html", Silent(), "", Browser::kReads, Answer::kNothing,
       true, 0},
      {"name does not resolve", "no-such-origin.invalid", "/g.html", nullptr, "", Browser::kReads,
       Answer::kNothing, false, 0},
      {"browser leaves a stream", nullptr, "/h.bin", Endless(streamHead, kKiB * kMiB), "",
       Browser::kLeaves, Answer::kAny, true, 0},
      {"browser resets a stream", nullptr, "/i.bin", Endless(streamHead, kKiB * kMiB), "",
       Browser::kResetsEarly, Answer::kAny, true, 0},
      {"browser leaves a tunnel", nullptr, "/j.mp4", Endless(videoHead, kKiB * kMiB), "",
       Browser::kLeaves, Answer::kAny, true, 0},
      {"browser resets a tunnel", nullptr, "/k.mp4", Endless(videoHead, kKiB * kMiB), "",
       Browser::kResetsEarly, Answer::kAny, true, 0},
  };
  size_t silent = 0;
  while (silent < cases.size() && std::string(cases[silent].name) != "origin never answers") {
    ++silent;
  }
  ASSERT_LT(silent, cases.size());

  LocalHttpServer healthyOrigin(LocalHttpServer::FixedResponse(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nhealthy"));
  ASSERT_GT(healthyOrigin.port(), 0);
  ASSERT_TRUE(StartProxy());
  const int listening = ListeningPort();
  ASSERT_GT(listening, 0);
  const uint16_t port = static_cast<uint16_t>(listening);
  const std::string healthy = Get(Origin(healthyOrigin), "/healthy.txt");

  // The threads of a proxy that serves nothing, then its memory once warm.
  SleepMs(500);
  const int idleThreads = ThreadCount(m_nProxyPid);
  ASSERT_GT(idleThreads, 0);
  ASSERT_TRUE(Healthy(port, healthy));
  const long warmRssKb = StatusKb(m_nProxyPid, "VmRSS");
  ASSERT_GT(warmRssKb, 0);

  std::vector<std::unique_ptr<OriginLog>> logs;
  std::vector<std::unique_ptr<LocalHttpServer>> origins;
  for (const FaultCase& c : cases) {
    logs.push_back(std::make_unique<OriginLog>());
    OriginLog* log = logs.back().get();
    OriginScript script = c.origin ? c.origin : ResetAfter(c.sent);
    origins.push_back(std::make_unique<LocalHttpServer>([log, script](LocalConnection& conn) {
      std::string head, body;
      if (!conn.ReadRequest(&head, &body)) return;
      log->reached = true;
      script(conn, *log);
    }));
    ASSERT_GT(origins.back()->port(), 0) << c.name;
  }

  // Other browsers all along; those that start after the silent origin has
  // the request and end before its browser sees the close were served while
  // that request waited for the origin time-out.
  std::atomic<bool> faultsOver{false};
  std::atomic<bool> silentAnswered{false};
  std::atomic<int> served{0}, failed{0}, servedWhileWaiting{0};
  std::thread others([&] {
    while (!faultsOver) {
      const bool waitingBefore = logs[silent]->reached && !silentAnswered;
      if (Healthy(port, healthy)) {
        ++served;
        if (waitingBefore && !silentAnswered) ++servedWhileWaiting;
      } else {
        ++failed;
      }
      SleepMs(100);
    }
  });

  std::vector<FaultResult> results(cases.size());
  std::vector<std::thread> browsers;
  for (size_t i = 0; i < cases.size(); ++i) {
    browsers.emplace_back([&, i] {
      const FaultCase& c = cases[i];
      const std::string request =
          Get(c.host != nullptr ? std::string(c.host) : Origin(*origins[i]), c.path);
      const uint32_t readMs = i == silent ? kOriginTimeoutMs + 30000 : kFaultCloseMs;
      results[i] = RunBrowser(port, request, c.browser, readMs);
      if (i == silent) silentAnswered = true;
    });
  }

  // The proxy's memory while the faults run: an endless header must not grow it.
  long peakRssKb = warmRssKb;
  std::atomic<bool> browsersDone{false};
  std::thread sampler([&] {
    while (!browsersDone) {
      peakRssKb = std::max(peakRssKb, StatusKb(m_nProxyPid, "VmRSS"));
      SleepMs(100);
    }
  });
  for (std::thread& t : browsers) t.join();
  browsersDone = true;
  sampler.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    const FaultCase& c = cases[i];
    EXPECT_EQ(CheckAnswer(c, results[i]), "") << c.name;
    if (c.host == nullptr) {
      EXPECT_TRUE(logs[i]->reached) << c.name;
    }
    if (c.bOriginReleased) {
      EXPECT_TRUE(WaitUntil([&] { return logs[i]->released.load(); }, kFaultCloseMs))
          << c.name << ": the proxy still holds the origin connection after " << logs[i]->written
          << " bytes";
    }
    if (c.maxOriginBytes != 0) {
      EXPECT_LE(logs[i]->written.load(), c.maxOriginBytes) << c.name;
    }
  }
  EXPECT_LT(peakRssKb, warmRssKb + static_cast<long>(256 * kKiB))
      << "VmRSS grew from " << warmRssKb << " kB to " << peakRssKb << " kB";

  faultsOver = true;
  others.join();
  EXPECT_EQ(failed.load(), 0) << "of " << (served + failed) << " other requests";
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(servedWhileWaiting.load(), 0)
      << "no request was served while the silent origin was waited for";
  ASSERT_TRUE(ProxyAlive());
  EXPECT_TRUE(Healthy(port, healthy));

  // Every thread that served a fault becomes idle and ends after the pool's
  // 30 s idle time; the bound leaves room for a slow sanitizer build.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(m_nProxyPid) <= idleThreads; }, 120000))
      << ThreadCount(m_nProxyPid) << " threads, " << idleThreads << " when idle:\n"
      << ThreadReport(m_nProxyPid);
  EXPECT_TRUE(ProxyAlive());
}

}  // namespace
