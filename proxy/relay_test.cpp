#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/proxy_config.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread_pool.h"
#include "proxy/authority.h"
#include "proxy/request_serialize.h"
#include "proxy/stream_relay.h"
#include "proxy/tunnel.h"
#include "support/string_util.h"
#include "testing/local_http_server.h"
#include "testing/test_client.h"

namespace {

using testing_support::LocalConnection;
using testing_support::LocalHttpServer;
using testing_support::TestClient;

// Fixed per server for its whole life; BothRoads keeps one server of each kind when a table mixes
// them.
enum class Road { kFiltered, kPassThrough };

// Hands every request to one of the two roads the way the request pipeline
// does for an allowed request: a filtered relay job on the pool while the
// connection's thread waits, or a tunnel on the connection's own thread.
class CRelayTestServ : public CHttpServ {
 public:
  explicit CRelayTestServ(Road road) : m_road(road) {}
  // The base destructor runs once this object is no longer a CRelayTestServ,
  // while a connection might still be calling OnRequest: let every
  // connection end first. The list's lock orders their last use before this.
  ~CRelayTestServ() override {
    // At most 3000 rounds of 10 ms, about 30 seconds; after that the destructor returns even with
    // connections left, and the base destructor goes on regardless.
    for (int i = 0; i < 3000; ++i) {
      {
        // The lock covers only the check, so the sleep below never holds it while connections are
        // trying to leave the list.
        CLockRerav guard(m_csConnections);
        if (m_listConnections.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Every path returns true. The request is copied, so the relay job can erase and add headers
  // without touching the connection's own m_request.
  bool OnRequest(CHttpServConnection* pConnection) override {
    CHttpRequest request = pConnection->m_request;
    if (m_road == Road::kPassThrough) {
      const std::string hostValue = request.m_mapHeaders["Host"];
      const size_t colon = hostValue.find(':');
      const uint16_t port = colon == std::string::npos
                                ? kDefaultPort
                                : static_cast<uint16_t>(StringToInt(hostValue.substr(colon + 1)));
      std::string text;
      // Raw serialization is what the tunnel test expects upstream: the browser's HTTP version
      // stays and Proxy-Connection arrives as Connection.
      SerializeRequest(request, text, /*raw=*/true);
      // Blocks this connection's thread for as long as the tunnel lasts, including any move to
      // another origin.
      PassThrough(pConnection->m_hSocket, ToLowerAscii(hostValue.substr(0, colon)), port, text);
      return true;
    }
    std::string response;
    platform::Event done(/*manualReset=*/false);
    platform::Event returned(/*manualReset=*/true);
    // Built like the pipeline's job, but with m_pServer left null and a second event, so the test
    // can tell when the pool routine has wholly returned.
    CRelayJob job;
    job.m_pConnection = pConnection;
    job.m_pRequest = &request;
    SplitHostValue(pConnection->m_reading.m_strAuthority, &job.m_strHostKey, &job.m_nPort);
    // As the pipeline does: the script of the snapshot the request is decided on.
    if (g_pConfig != nullptr) job.m_strScript = g_pConfig->Snapshot()->m_strInjectJs;
    job.m_pResponse = &response;
    job.m_pDoneEvent = &done;
    // QueueLongWorkItem, unlike RunLongWorkItemForWaiter, gives the job to another thread;
    // `returned` is set only after RelayJobProc is done with `done`.
    if (!platform::QueueLongWorkItem([&job, &returned] {
          RelayJobProc(&job);
          returned.Set();
        })) {
      // A refused job is never waited for, because nobody would signal `done`; the browser gets
      // nothing.
      return true;
    }
    done.Wait(platform::kInfinite);
    // RelayJobProc's last touch is `done`, but the lambda still sets `returned` afterwards.
    // Waiting for `returned` too keeps job, response and both events alive until the pool thread
    // has let go of all of them.
    returned.Wait(platform::kInfinite);
    // The wait consumed one signal; a second one would still be pending.
    if (done.IsSet()) ++m_nExtraSignals;
    // Empty means either a failure or an answer already streamed straight to this connection's
    // socket; both cases send nothing here.
    if (!response.empty()) pConnection->SendRaw(response);
    return true;
  }

  // Counts jobs whose auto-reset event was still set after one wait; RelayProxy's destructor
  // reports any nonzero count as a test failure.
  std::atomic<int> m_nExtraSignals{0};

 private:
  const Road m_road;
};

// The proxy under test. The filtered road gets its configuration: g_pConfig
// is set before the server's threads start and put back after they have all
// ended. Tunnels read no configuration.
class RelayProxy {
 public:
  // The script goes into the lists before Start, so a request the server takes at once already
  // sees it. Only the filtered road points g_pConfig at m_config. The old pointer is saved in
  // every case so that ConfigGuard can put it back.
  explicit RelayProxy(Road road, const std::string& script = "") : m_server(road) {
    m_config.m_lists.m_strInjectJs = script;
    m_pSaved = g_pConfig;
    if (road == Road::kFiltered) g_pConfig = &m_config;
    // Asks for port 0; port() then reports whatever port the server holds in m_nPort.
    m_bStarted = m_server.Start(0, "127.0.0.1");
  }
  ~RelayProxy() {
    // Runs before any member is destroyed, so the server and its counter still exist here.
    const int extra = m_server.m_nExtraSignals.load();
    if (extra != 0) ADD_FAILURE() << extra << " relay job(s) signalled their event twice";
  }
  RelayProxy(const RelayProxy&) = delete;
  RelayProxy& operator=(const RelayProxy&) = delete;

  void SetScript(const std::string& script) {
    // The configuration's own lock is held while the lists change, because a relay job on a pool
    // thread may be taking a snapshot at the same time.
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_strInjectJs = script;
  }
  bool started() const { return m_bStarted; }
  uint16_t port() const { return m_server.m_nPort; }

 private:
  // Destroyed in reverse order: the server (waiting for its connections)
  // before the configuration it reads.
  struct ConfigGuard {
    // Holds the address of m_pSaved rather than its value: the guard is built before the
    // constructor body stores the saved pointer, so it must read that pointer at destruction time.
    ~ConfigGuard() { g_pConfig = *saved; }
    CProxyConfig** saved;
  };
  CProxyConfig m_config;
  CProxyConfig* m_pSaved = nullptr;
  ConfigGuard m_guard{&m_pSaved};
  CRelayTestServ m_server;
  bool m_bStarted = false;
};

// One proxy for each road, for tables whose cases take either.
struct BothRoads {
  bool started() const { return filtered.started() && passThrough.started(); }
  const RelayProxy& operator[](Road road) const {
    return road == Road::kFiltered ? filtered : passThrough;
  }
  // Declared before passThrough, so it is destroyed after it. passThrough saved filtered's
  // configuration and puts that same pointer back; filtered then restores the one that was in
  // place before both.
  RelayProxy filtered{Road::kFiltered};
  RelayProxy passThrough{Road::kPassThrough};
};

// Shortens the idle wait of tunnels and streams for one test.
class IdleTimeoutForTest {
 public:
  // Set when the test's scope begins, and passed 0 again when the scope ends.
  explicit IdleTimeoutForTest(uint32_t ms) { SetRelayIdleTimeoutForTesting(ms); }
  ~IdleTimeoutForTest() { SetRelayIdleTimeoutForTesting(0); }
};

std::string HostText(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// An absolute-URL proxy request for `path` on `host`.
std::string ProxyGet(const std::string& host, const std::string& path) {
  return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Bytes that differ from position to position, so a lost or repeated piece shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // 7 is coprime with 26, so 7i alone repeats every 26 bytes; the added i/251 shifts that cycle
  // every 251 bytes. Example: i=0 gives 'a', i=1 gives 'h', and i=251 gives (1757+1)%26 = 16,
  // which is 'q'.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// An origin that reads the request, then writes `parts` with a short pause
// between them, and closes.
LocalHttpServer::Handler WriteParts(std::vector<std::string> parts) {
  // Captures the parts by value, so the handler outlives the vector it was made from.
  return [parts](LocalConnection& conn) {
    std::string head, body;
    conn.ReadRequest(&head, &body);
    for (size_t i = 0; i < parts.size(); ++i) {
      // The 150 ms pause tends to put each part into its own read at the relay, which lets the
      // cases test answers that arrive split.
      if (i != 0) conn.Sleep(150);
      // A failed write ends the handler at once, and with it the origin's connection.
      if (!conn.Write(parts[i])) return;
    }
  };
}

// An origin that answers every request on its connection with a one-byte
// body naming it, until the browser side goes away.
LocalHttpServer::Handler AnswerEach(char tag) {
  return [tag](LocalConnection& conn) {
    // Bounds how long the loop waits for a next request after the browser falls silent without
    // closing.
    conn.SetReadTimeoutMs(5000);
    std::string head, body;
    while (conn.ReadRequest(&head, &body)) {
      if (!conn.Write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + tag)) return;
    }
  };
}

// What AnswerEach('A') and AnswerEach('B') write for each request; a tunnel passes these bytes
// through unchanged.
const std::string kTagAnswerA = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA";
const std::string kTagAnswerB = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB";

// ---------------------------------------------------------------------------
// What goes upstream

TEST(RelayRewrite, OriginGetsOneHttp10RequestClosingTheConnection) {
  struct Case {
    const char* name;
    const char* extraHeader;   // browser header line after Proxy-Connection, or ""
    const char* upstreamTail;  // expected header lines after Host and User-Agent
  };
  // The relay's emplace never overwrites an existing Connection value. So a browser's "Connection:
  // keep-alive" stays in its place, and "Connection: Close" is appended at the end only when the
  // browser sent no Connection line at all.
  const Case cases[] = {
      {"no Connection header", "", "Connection: Close\r\n"},
      {"Connection keep-alive kept", "Connection: keep-alive\r\n", ""},
  };
  RelayProxy proxy(Road::kFiltered);
  ASSERT_TRUE(proxy.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer origin(WriteParts({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    const std::string host = HostText(origin.port());
    // The query has a repeated key, an empty value and a key without "=", and all of these must
    // reach the origin untouched. Proxy-Connection and Accept-Encoding must not reach it at all.
    const std::string request = "GET http://" + host + "/x?k=1&k=2&e=&f HTTP/1.1\r\nHost: " + host +
                                "\r\nProxy-Connection: keep-alive\r\nAccept-Encoding: gzip\r\n" +
                                c.extraHeader + "User-Agent: t\r\n\r\n";
    const std::string answer = testing_support::Exchange(proxy.port(), request);
    // The origin's HTTP/1.0 status line is kept, and "Connection: Close" is added after the
    // existing headers.
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok");
    ASSERT_TRUE(origin.WaitForFinished(1, 5000));
    EXPECT_EQ(origin.Received(0), "GET /x?k=1&k=2&e=&f HTTP/1.0\r\nHost: " + host + "\r\n" +
                                      c.extraHeader + "User-Agent: t\r\n" + c.upstreamTail +
                                      "\r\n");
  }
}

// The tunnel keeps HTTP/1.1 and Accept-Encoding, sends Proxy-Connection's value as Connection, and
// passes the answer on byte for byte.
TEST(TunnelRewrite, KeepsTheVersionAndRenamesProxyConnection) {
  RelayProxy proxy(Road::kPassThrough);
  ASSERT_TRUE(proxy.started());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Any: 1\r\n\r\nabc";
  LocalHttpServer origin(WriteParts({reply}));
  const std::string host = HostText(origin.port());
  const std::string answer = testing_support::Exchange(
      proxy.port(), "GET http://" + host + "/v.mp4 HTTP/1.1\r\nHost: " + host +
                        "\r\nProxy-Connection: keep-alive\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(answer, reply);
  ASSERT_TRUE(origin.WaitForFinished(1, 5000));
  EXPECT_EQ(origin.Received(0), "GET /v.mp4 HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Collected answers: length fix-ups and filtering

TEST(RelayCollect, AnswersAreCorrectedFilteredOrDropped) {
  // 8 bytes of opening tag, 3 of text and 9 of closing tag. The page is 93 bytes plus 7 for
  // "</html>", which makes 100.
  const std::string script = "<script>ab;</script>";  // 20 bytes
  const std::string page = std::string(93, 'p') + "</html>";
  // Decodes to "12345</html>", 12 bytes; with the 20-byte script that makes the Content-Length 32
  // the chunked case expects. Raw, it is 27 bytes.
  const std::string chunked = "5\r\n12345\r\n7\r\n</html>\r\n0\r\n\r\n";
  const std::string chunkedLength = std::to_string(chunked.size());
  const std::string body300 = Pattern(300);
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> parts;  // what the origin writes before it closes
    std::string expected;            // what the browser gets; empty: closed without a byte
  };
  // Traced cases. A length of -1 can never be complete, so the relay reads until close and sends
  // nothing. A length of 10 with only 5 bytes sent also gives nothing. With no length, the 300
  // bytes collected become "Content-Length: 300". A small video that is complete along with its
  // header is collected, not streamed. The "text/html" search is case-sensitive, so TEXT/HTML is
  // left unfiltered. The unfiltered chunked answer keeps Transfer-Encoding and gains a
  // Content-Length of its raw 27 bytes.
  const std::vector<Case> cases = {
      {"no length, 300 bytes until close",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", body300.substr(0, 100),
        body300.substr(100)},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 300\r\nConnection: "
       "Close\r\n\r\n" +
           body300},
      {"length 10, closed after 5", "", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"}, ""},
      {"a lower-case content-length is the length, never a second one beside it",
       "",
       {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n12345", "678"},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Close\r\n\r\n12345"},
      {"a page whose header names are in lower case gets the script",
       script,
       {"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 13\r\n"
        "connection: keep-alive\r\n\r\n<html></html>"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(13 + script.size()) + "\r\nConnection: Close\r\n\r\n<html>" + script +
           "</html>"},
      {"keep-alive answer becomes Close",
       "",
       {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nabc"},
      {"bytes past the length are dropped",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: Close\r\n\r\nabc"},
      {"negative length", "", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"}, ""},
      {"header never ends before close", "", {"HTTP/1.1 200 OK\r\nX: y"}, ""},
      {"closed without a byte", "", {}, ""},
      {"small video that arrives whole",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n\r\n0123456789"},
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\nConnection: "
       "Close\r\n\r\n0123456789"},
      {"page of 100 bytes gets the 20-byte script",
       script,
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "100\r\n\r\n" +
        page},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
       "120\r\nConnection: Close\r\n\r\n" +
           std::string(93, 'p') + script + "</html>"},
      {"chunked page, tag in the second chunk",
       script,
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n",
        chunked.substr(0, 10), chunked.substr(10)},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32\r\nConnection: "
       "Close\r\n\r\n12345" +
           script + "</html>"},
      {"empty script changes nothing",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: " +
           chunkedLength + "\r\nConnection: Close\r\n\r\n" + chunked},
      {"TEXT/HTML is not filtered",
       script,
       {"HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\nContent-Length: 100\r\n\r\n" + page},
       "HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\nContent-Length: 100\r\nConnection: "
       "Close\r\n\r\n" +
           page},
  };
  // One proxy serves every case; only the script changes between cases, and each case gets a fresh
  // origin and browser.
  RelayProxy proxy(Road::kFiltered);
  ASSERT_TRUE(proxy.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.SetScript(c.script);
    LocalHttpServer origin(WriteParts(c.parts));
    TestClient browser;
    ASSERT_TRUE(browser.Connect(proxy.port()));
    ASSERT_TRUE(browser.Send(ProxyGet(HostText(origin.port()), "/p")));
    if (c.expected.empty()) {
      // An empty expectation means the connection closes within 10 seconds without a single byte.
      EXPECT_TRUE(browser.ClosedWithoutReply(10000));
    } else {
      EXPECT_EQ(browser.ReadToClose(), c.expected);
    }
  }
}

TEST(RelayCollect, HeaderThatNeverEndsIsGivenUp) {
  RelayProxy proxy(Road::kFiltered);
  ASSERT_TRUE(proxy.started());
  // Header bytes without a blank line, far past any sane header, and then
  // the connection stays open.
  constexpr size_t kCap = 64u << 20;
  // Atomic because the handler runs on the origin's thread and the count is read on the test
  // thread.
  std::atomic<size_t> written{0};
  LocalHttpServer origin([&written](LocalConnection& conn) {
    std::string head, body;
    conn.ReadRequest(&head, &body);
    if (!conn.Write("HTTP/1.1 200 OK\r\nX-Long: ")) return;
    const std::string filler(65536, 'x');
    while (written < kCap && conn.Write(filler)) written += filler.size();
    // Only an origin that wrote its whole cap sleeps. That keeps its socket open, so a relay that
    // was still reading would not see a close.
    if (written >= kCap) conn.Sleep(20000);
  });
  TestClient browser;
  ASSERT_TRUE(browser.Connect(proxy.port()));
  ASSERT_TRUE(browser.Send(ProxyGet(HostText(origin.port()), "/")));
  EXPECT_TRUE(browser.ClosedWithoutReply(15000));
  // The relay let go of the origin instead of reading on.
  EXPECT_TRUE(origin.WaitForFinished(1, 10000));
  // Fewer than 64 MiB written shows the relay's close made the origin's writes fail well before
  // the cap.
  EXPECT_LT(written.load(), kCap);
}

// ---------------------------------------------------------------------------
// Streamed answers

TEST(StreamRelay, LargeAndVideoAnswersArriveUnchanged) {
  const std::string videoHead =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 200000\r\n\r\n";
  const std::string video = Pattern(200000);
  // One byte more than kStreamThreshold, so the announced length alone selects streaming.
  const std::string bigHead = "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n";
  const std::string big = Pattern(1048577);
  // No length at all: the relay must not hold it whole, nor filter it.
  const std::string pageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  const std::string longPage = Pattern(3u << 20) + "</html>";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"video not all there with its header",
       {videoHead + video.substr(0, 1000), video.substr(1000, 50000), video.substr(51000)}},
      {"length 1048577", {bigHead + big.substr(0, 4000), big.substr(4000)}},
      {"no length, past the threshold",
       {pageHead + longPage.substr(0, 5000), longPage.substr(5000)}},
  };
  // The script is set to show that none of the three answers is filtered, not even the text/html
  // page that has no length.
  RelayProxy proxy(Road::kFiltered, "<script>x</script>");
  ASSERT_TRUE(proxy.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer origin(WriteParts(c.parts));
    std::string expected;
    for (const std::string& part : c.parts) expected += part;
    const std::string answer =
        testing_support::Exchange(proxy.port(), ProxyGet(HostText(origin.port()), "/v"));
    // Sizes are compared first, and the content only as a boolean, so a mismatch does not print
    // megabytes of bytes.
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected) << "the streamed bytes differ";
  }
}

TEST(StreamRelay, BrowserThatStopsReadingFreesTheThread) {
  // A 1-second idle wait lets a stalled stream or tunnel give up well within the 15-second wait
  // below.
  IdleTimeoutForTest idle(1000);
  struct Case {
    const char* name;
    Road road;
    const char* head;
  };
  const Case cases[] = {
      {"stream", Road::kFiltered, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n"},
      {"tunnel", Road::kPassThrough, "HTTP/1.1 200 OK\r\n\r\n"},
  };
  BothRoads roads;
  ASSERT_TRUE(roads.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayProxy& proxy = roads[c.road];
    // Writes without end while the other side takes it; ends when the relay
    // lets go of the connection.
    LocalHttpServer origin([&c](LocalConnection& conn) {
      std::string head, body;
      conn.ReadRequest(&head, &body);
      if (!conn.Write(c.head)) return;
      const std::string filler(65536, 'v');
      // Up to 1 GiB is more than the socket buffers can hold, so the relay's sends to the silent
      // browser stall; the loop ends when a write fails.
      for (size_t total = 0; total < (size_t{1} << 30) && conn.Write(filler);) {
        total += filler.size();
      }
    });
    TestClient browser;
    ASSERT_TRUE(browser.Connect(proxy.port()));
    ASSERT_TRUE(browser.Send(ProxyGet(HostText(origin.port()), "/v.mp4")));
    // The browser reads nothing from here on.
    EXPECT_TRUE(origin.WaitForFinished(1, 15000));
  }
}

// ---------------------------------------------------------------------------
// Tunnels

TEST(TunnelMove, FurtherRequestsGoWhereTheyPoint) {
  struct Case {
    const char* name;
    // The second request, given the ports of origins A and B.
    std::string (*request)(uint16_t a, uint16_t b);
    bool movesToB;
    std::string (*receivedByB)(uint16_t b);  // when it moves
  };
  // "localhost" counts as another host even though it reaches the same machine, so the name, not
  // only the port, decides whether the tunnel moves. In the POST case the head and its 4-byte body
  // arrive in one send, and B must get both.
  const Case cases[] = {
      {"same origin again", [](uint16_t a, uint16_t) { return ProxyGet(HostText(a), "/2"); }, false,
       nullptr},
      {"same host, other port", [](uint16_t, uint16_t b) { return ProxyGet(HostText(b), "/2"); },
       true, [](uint16_t b) { return "GET /2 HTTP/1.1\r\nHost: " + HostText(b) + "\r\n\r\n"; }},
      {"another host name",
       [](uint16_t, uint16_t b) { return ProxyGet("localhost:" + std::to_string(b), "/2"); }, true,
       [](uint16_t b) {
         return "GET /2 HTTP/1.1\r\nHost: localhost:" + std::to_string(b) + "\r\n\r\n";
       }},
      {"body in the same read as the head that moves",
       [](uint16_t, uint16_t b) {
         return "POST http://" + HostText(b) + "/p HTTP/1.1\r\nHost: " + HostText(b) +
                "\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nabcd";
       },
       true,
       [](uint16_t b) {
         return "POST /p HTTP/1.1\r\nHost: " + HostText(b) +
                "\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nabcd";
       }},
  };
  RelayProxy proxy(Road::kPassThrough);
  ASSERT_TRUE(proxy.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer originA(AnswerEach('A'));
    LocalHttpServer originB(AnswerEach('B'));
    TestClient browser;
    ASSERT_TRUE(browser.Connect(proxy.port()));
    ASSERT_TRUE(browser.Send(ProxyGet(HostText(originA.port()), "/1.mp4")));
    // The first answer has to pass through the tunnel before the second request is sent, so the
    // second one is a request inside that tunnel.
    ASSERT_EQ(browser.ReadExactly(kTagAnswerA.size()), kTagAnswerA);
    ASSERT_TRUE(browser.Send(c.request(originA.port(), originB.port())));
    const std::string& answer = c.movesToB ? kTagAnswerB : kTagAnswerA;
    EXPECT_EQ(browser.ReadExactly(answer.size()), answer);
    if (c.movesToB) {
      EXPECT_EQ(originB.Received(0), c.receivedByB(originB.port()));
      // The old origin connection is closed, not left behind.
      EXPECT_TRUE(originA.WaitForFinished(1, 5000));
    } else {
      // Staying means the same origin connection carries both requests: A saw only one connection
      // and B saw none.
      EXPECT_EQ(originB.ConnectionCount(), 0);
      EXPECT_EQ(originA.ConnectionCount(), 1);
    }
    browser.Close();
  }
}

TEST(TunnelMove, FailedReconnectEndsTheTunnel) {
  uint16_t deadPort = 0;
  {
    // The port of a server that is already gone, used as a port nothing listens on.
    LocalHttpServer closed(LocalHttpServer::FixedResponse(""));
    deadPort = closed.port();
  }
  RelayProxy proxy(Road::kPassThrough);
  ASSERT_TRUE(proxy.started());
  LocalHttpServer originA(AnswerEach('A'));
  LocalHttpServer originB(AnswerEach('B'));
  const std::string hosts[] = {
      HostText(deadPort),
      // Cut to 16 bits this port would be origin B's.
      "127.0.0.1:" + std::to_string(originB.port() + 65536),
  };
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    TestClient browser;
    ASSERT_TRUE(browser.Connect(proxy.port()));
    ASSERT_TRUE(browser.Send(ProxyGet(HostText(originA.port()), "/1.mp4")));
    ASSERT_EQ(browser.ReadExactly(kTagAnswerA.size()), kTagAnswerA);
    ASSERT_TRUE(browser.Send(ProxyGet(host, "/2")));
    EXPECT_TRUE(browser.ClosedWithoutReply(10000));
  }
  EXPECT_EQ(originB.ConnectionCount(), 0);
}

TEST(TunnelIdle, TwentySecondsOfSilenceEndTheTunnel) {
  // No IdleTimeoutForTest here, so the tunnel uses its normal idle wait: silent for 15 seconds,
  // then closed within 10 more.
  RelayProxy proxy(Road::kPassThrough);
  ASSERT_TRUE(proxy.started());
  LocalHttpServer origin([](LocalConnection& conn) {
    // The 60-second read timeout is longer than the whole test, so only the relay's close can end
    // ReadToClose.
    conn.SetReadTimeoutMs(60000);
    std::string head, body;
    if (!conn.ReadRequest(&head, &body)) return;
    if (!conn.Write(kTagAnswerA)) return;
    conn.ReadToClose();  // returns at the relay's close, long before its time-out
  });
  TestClient browser;
  ASSERT_TRUE(browser.Connect(proxy.port()));
  ASSERT_TRUE(browser.Send(ProxyGet(HostText(origin.port()), "/1.mp4")));
  ASSERT_EQ(browser.ReadExactly(kTagAnswerA.size()), kTagAnswerA);
  EXPECT_TRUE(browser.StaysSilent(15000)) << "the tunnel ended before it was idle";
  EXPECT_TRUE(browser.ClosedWithoutReply(10000));
  EXPECT_TRUE(origin.WaitForFinished(1, 5000)) << "the origin socket was left open";
}

// ---------------------------------------------------------------------------
// Origins that can't be reached

TEST(RelayConnect, UnreachableOriginSendsNothing) {
  uint16_t deadPort = 0;
  {
    LocalHttpServer closed(LocalHttpServer::FixedResponse(""));
    deadPort = closed.port();
  }
  struct Case {
    const char* name;
    Road road;
    // The Host line, given a live origin's port and a closed one.
    std::string (*host)(uint16_t live, uint16_t dead);
  };
  // The requests use the origin form "GET /x", so the Host line alone names the origin. A port of
  // live+65536 would reach the live server if it were cut to 16 bits; its count of 0 rules that
  // out.
  const Case cases[] = {
      {"refused", Road::kFiltered,
       [](uint16_t, uint16_t dead) { return "Host: " + HostText(dead) + "\r\n"; }},
      {"port 0", Road::kFiltered,
       [](uint16_t, uint16_t) { return std::string("Host: 127.0.0.1:0\r\n"); }},
      {"port past 65535", Road::kFiltered,
       [](uint16_t live, uint16_t) {
         return "Host: 127.0.0.1:" + std::to_string(live + 65536) + "\r\n";
       }},
      {"empty host name", Road::kFiltered,
       [](uint16_t live, uint16_t) { return "Host: :" + std::to_string(live) + "\r\n"; }},
      {"no Host line", Road::kFiltered, [](uint16_t, uint16_t) { return std::string(); }},
      {"tunnel refused", Road::kPassThrough,
       [](uint16_t, uint16_t dead) { return "Host: " + HostText(dead) + "\r\n"; }},
      {"tunnel port 0", Road::kPassThrough,
       [](uint16_t, uint16_t) { return std::string("Host: 127.0.0.1:0\r\n"); }},
      {"tunnel empty host name", Road::kPassThrough,
       [](uint16_t live, uint16_t) { return "Host: :" + std::to_string(live) + "\r\n"; }},
  };
  BothRoads roads;
  ASSERT_TRUE(roads.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayProxy& proxy = roads[c.road];
    // A live origin for each case; a request that strayed to it would show in ConnectionCount.
    LocalHttpServer live(LocalHttpServer::FixedResponse("HTTP/1.1 200 OK\r\n\r\n"));
    TestClient browser;
    ASSERT_TRUE(browser.Connect(proxy.port()));
    ASSERT_TRUE(browser.Send("GET /x HTTP/1.1\r\n" + c.host(live.port(), deadPort) + "\r\n"));
    EXPECT_TRUE(browser.ClosedWithoutReply(10000));
    EXPECT_EQ(live.ConnectionCount(), 0);
  }
}

}  // namespace
