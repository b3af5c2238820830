/*
 * Tests for the HTTP server, each of which starts a server on a loopback address and talks to it
 * through a TestClient, Exchange or a raw socket. Each checks the exact bytes of the answer, or
 * that the connection closes without one. Small derived servers override OnRequest to record
 * requests, read socket options, send a fixed response or sleep. Each derived server calls Stop()
 * in its own destructor so that no handler is still running in a half-destroyed object. State that
 * a handler writes on a pool thread and the test reads is kept behind a mutex or an atomic.
 */
#include "http_server/http_serv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread_pool.h"
#include "support/file_util.h"
#include "testing/test_client.h"

namespace {

using testing_support::Exchange;
using testing_support::TestClient;

// The canned 404 page split around its "$URL" mark, so that the expected body puts the requested
// path between the two halves; both halves must match the server's page byte for byte.
const std::string kPage404Prefix =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not "
    "Found</title></head><body><h1>Not Found</h1><p>The requested URL ";
const std::string kPage404Suffix =
    " was not found on this server.</p><hr><address>HttpServ By TLVN</address></body></html>";

// Content-Type comes from the response's header map, and Content-Length is the line SendResponse
// appends after the map's headers because the body is not empty; no "Connection" line is sent.
std::string Expected404(const std::string& path) {
  const std::string body = kPage404Prefix + path + kPage404Suffix;
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Records every request it sees and answers "200 OK" with body "ok".
class RecordingServ : public CHttpServ {
 public:
  // By the time ~CHttpServ runs, this override and `requests` are already gone, so the wait for
  // running handlers has to happen here.
  ~RecordingServ() override { Stop(); }
  bool OnRequest(CHttpServConnection* connection) override {
    {
      // The handler runs on a pool thread while the test polls Count() from its own thread, so
      // both take the same mutex.
      std::lock_guard<std::mutex> guard(mutex);
      requests.push_back(connection->m_request);
    }
    auto* response = new CHttpResponse;
    response->m_strStatus = "200 OK";
    response->m_strBody = "ok";
    return connection->SendResponse(response);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return requests.size();
  }
  std::mutex mutex;
  std::vector<CHttpRequest> requests;
};

// The map is empty, so the only header is the Content-Length that SendResponse adds for the
// two-byte body.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// With port 0 the system picks a port, which Start reads back into m_nPort. A failed Start leaves
// m_nPort at 0, because it is set only after every listener is up.
TEST(CHttpServ, StartPicksAPortAndRefusesBadAddresses) {
  CHttpServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  EXPECT_NE(server.m_nPort, 0);
  TestClient client;
  EXPECT_TRUE(client.Connect(server.m_nPort));

  CHttpServ bad;
  EXPECT_FALSE(bad.Start(0, "not-an-address"));
  EXPECT_EQ(bad.m_nPort, 0);
  CHttpServ taken;
  EXPECT_FALSE(taken.Start(server.m_nPort, "127.0.0.2.5"));
}

// One request over a new connection to `address`:`port`; the whole answer.
std::string AskAt(const std::string& address, uint16_t port) {
  // Reads until the server closes the socket, which it does after its single request.
  platform::IpAddress ip;
  if (!platform::ParseIpAddress(address, &ip)) return "bad address";
  const platform::SOCKET s = platform::CreateTcpSocket(ip.m_bIPv6);
  std::string reply;
  if (platform::ConnectTo(s, ip, port) == 0) {
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    platform::Send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[512];
    int n;
    while ((n = platform::Recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
  }
  platform::CloseSocket(s);
  return reply;
}

// The service listens on the IPv4 and the IPv6 loopback at one port; a
// port that one of them can't have leaves none of them open, and says
// which address and why.
TEST(CHttpServ, StartOnSeveralAddressesIsAllOrNothing) {
  RecordingServ holder;
  ASSERT_TRUE(holder.Start(0, std::vector<std::string>{"::1"}, nullptr, nullptr))
      << "no IPv6 loopback on this machine";
  const uint16_t port = holder.m_nPort;

  RecordingServ refused;
  std::string failed;
  int error = 0;
  EXPECT_FALSE(refused.Start(port, {"127.0.0.1", "::1"}, &failed, &error));
  EXPECT_EQ(failed, "::1");
  EXPECT_EQ(error, platform::kErrAddrInUse);
  EXPECT_EQ(refused.m_nPort, 0);
  // If the failed start had left its IPv4 listener open, this bind would fail.
  RecordingServ v4;
  EXPECT_TRUE(v4.Start(port, "127.0.0.1")) << "the IPv4 socket of the refused start stayed open";
  v4.Stop();
  // A failed Start keeps no socket and no accept thread, so the same object can try again.
  EXPECT_FALSE(refused.Start(port, {"127.0.0.1", "no-address"}, &failed, &error));
  EXPECT_EQ(failed, "no-address");
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(refused.Start(0, {"127.0.0.1", "::1"}, &failed, &error))
      << "port 0 would give each address a port of its own";
  holder.Stop();

  RecordingServ both;
  ASSERT_TRUE(both.Start(port, {"127.0.0.1", "::1"}, &failed, &error)) << error;
  EXPECT_EQ(both.m_nPort, port);
  for (const char* address : {"127.0.0.1", "::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(AskAt(address, port).substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(both.Count(), 3u);
  // Both addresses are the server's own, so a request sent on to either
  // would come back to it.
  platform::IpAddress loopback6;
  ASSERT_TRUE(platform::ParseIpAddress("::1", &loopback6));
  // The IPv4 overload takes the address in network order, hence the Htonl. After Stop, Unlist has
  // taken both entries out of the process's endpoints.
  EXPECT_TRUE(IsOwnListeningEndpoint(platform::Htonl(0x7F000001), port));
  EXPECT_TRUE(IsOwnListeningEndpoint(loopback6, port));
  both.Stop();
  EXPECT_FALSE(IsOwnListeningEndpoint(platform::Htonl(0x7F000001), port));
  EXPECT_FALSE(IsOwnListeningEndpoint(loopback6, port));
}

// The segments split the request line, a header name, and the blank line between its "\r" and its
// "\n". After "ngth: 6\r\n\r" the head search restarts 3 bytes before the end, so the "\r\n\r\n"
// that spans two reads is still found. The body then has 3 of its 6 bytes, and only "def"
// completes it.
TEST(CHttpServ, RequestInSegmentsIsHandledOnceAfterTheLastBodyByte) {
  RecordingServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  TestClient client;
  ASSERT_TRUE(client.Connect(server.m_nPort));
  const std::vector<std::string> segments = {"POST /form?a=1 HT", "TP/1.1\r\nHost: x\r\nContent-Le",
                                             "ngth: 6\r\n\r", "\nabc", "def"};
  for (const std::string& segment : segments) {
    EXPECT_EQ(server.Count(), 0u) << "handled before \"" << segment << "\"";
    ASSERT_TRUE(client.Send(segment));
    // The pause lets each segment arrive in a receive of its own instead of being merged with the
    // next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(client.ReadToClose(), kOk);
  ASSERT_EQ(server.Count(), 1u);
  // The recorded path leaves out the "?a=1" query.
  EXPECT_EQ(server.requests[0].m_strPath, "/form");
  EXPECT_EQ(server.requests[0].m_strBody, "abcdef");
}

// Whether a connection came from the server's own listener or was handed to
// AddConnection, its handler sees the same socket options.
class OptionsServ : public CHttpServ {
 public:
  ~OptionsServ() override { Stop(); }
  // Sends nothing: the socket is closed when the handler returns, so the client sees the
  // connection close with no answer.
  bool OnRequest(CHttpServConnection* connection) override {
    bool noDelay = false;
    const bool read = platform::GetTcpNoDelay(connection->m_hSocket, &noDelay) == 0;
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back({read && noDelay, platform::GetRecvTimeoutMs(connection->m_hSocket),
                    platform::GetSendTimeoutMs(connection->m_hSocket)});
    return true;
  }
  struct Seen {
    bool noDelay;
    long recvMs, sendMs;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST(CHttpServ, ConnectionsHaveTheTimeOutsAndNoNagleDelay) {
  OptionsServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  // This connection comes from the server's own listener, so it inherits the listener's time-outs
  // and TCP_NODELAY.
  Exchange(server.m_nPort, "GET / HTTP/1.1\r\n\r\n");
  // A socket accepted elsewhere and handed over gets the time-outs set on it
  // (Nagle's rule stays the caller's business there).
  const platform::SOCKET listener = platform::CreateTcpSocket();
  ASSERT_EQ(platform::Bind(listener, platform::InetAddr("127.0.0.1"), 0), 0);
  ASSERT_EQ(platform::Listen(listener, 1), 0);
  uint16_t port = 0;
  ASSERT_EQ(platform::GetSockNamePort(listener, &port), 0);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  const platform::SOCKET accepted = platform::Accept(listener, nullptr, nullptr);
  platform::CloseSocket(listener);
  ASSERT_NE(accepted, platform::INVALID_SOCKET);
  // A socket handed to AddConnection has m_bListenerOptions false, so ReceiveRequest sets the
  // 20000 ms time-outs on it. Its noDelay is left unchecked.
  ASSERT_TRUE(server.AddConnection(accepted, "127.0.0.1", 0, nullptr));
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  client.ReadToClose();

  std::lock_guard<std::mutex> guard(server.mutex);
  ASSERT_EQ(server.seen.size(), 2u);
  EXPECT_TRUE(server.seen[0].noDelay);
  for (const OptionsServ::Seen& seen : server.seen) {
    EXPECT_EQ(seen.recvMs, 20000);
    EXPECT_EQ(seen.sendMs, 20000);
  }
}

// With no Content-Length, or with 0, the body length is 0 and the handler runs as soon as the head
// ends. The second request, sent in the same write, stays in m_strNext and is never handled.
TEST(CHttpServ, HeadWithoutBodyIsHandledAtOnceAndASecondRequestNever) {
  for (const char* length : {"", "Content-Length: 0\r\n"}) {
    RecordingServ server;
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    const std::string first = std::string("GET /1 HTTP/1.1\r\n") + length + "\r\n";
    EXPECT_EQ(Exchange(server.m_nPort, first + "GET /2 HTTP/1.1\r\n\r\n"), kOk) << length;
    ASSERT_EQ(server.Count(), 1u) << length;
    EXPECT_EQ(server.requests[0].m_strPath, "/1");
  }
}

// The close check is "more than kHttpMaxHeadBytes". With exactly 40960 bytes and no blank line the
// server keeps waiting; the 40961st byte closes the connection.
TEST(CHttpServ, HeadLimit) {
  RecordingServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  TestClient client;
  ASSERT_TRUE(client.Connect(server.m_nPort));
  ASSERT_TRUE(client.Send(std::string(kHttpMaxHeadBytes, 'a')));
  EXPECT_TRUE(client.StaysSilent(500)) << "40960 waiting bytes must keep waiting";
  ASSERT_TRUE(client.Send("a"));
  EXPECT_TRUE(client.ClosedWithoutReply(5000)) << "one byte more closes";
  EXPECT_EQ(server.Count(), 0u);
}

// A body of exactly 10485760 bytes passes, since only a length above the limit is refused.
TEST(CHttpServ, BodyLimit) {
  const std::string body(kHttpMaxBodyBytes, 'b');
  {
    RecordingServ server;
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    EXPECT_EQ(Exchange(server.m_nPort, "PUT / HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n" + body),
              kOk);
    ASSERT_EQ(server.Count(), 1u);
    EXPECT_EQ(server.requests[0].m_strBody.size(), kHttpMaxBodyBytes);
  }
  // "-1" converts to -1, which as uint32_t is 4294967295, far above the limit. Both lengths close
  // the connection before any body byte is awaited.
  for (const char* length : {"10485761", "-1"}) {
    RecordingServ server;
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    TestClient client;
    ASSERT_TRUE(client.Connect(server.m_nPort));
    ASSERT_TRUE(
        client.Send(std::string("PUT / HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n"));
    EXPECT_TRUE(client.ClosedWithoutReply(5000)) << length;
    EXPECT_EQ(server.Count(), 0u) << length;
  }
}

// Only 3 of the 10 body bytes arrive before the client closes. Recv then returns 0 and
// ReceiveRequest returns without calling OnRequest; the sleep gives the server time to see the
// close.
TEST(CHttpServ, ClientClosingEarlyIsNeverHandled) {
  RecordingServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  {
    TestClient client;
    ASSERT_TRUE(client.Connect(server.m_nPort));
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Count(), 0u);
}

// While the pool refuses work, RegisterConnection deletes the new connection and the accept thread
// closes the client socket. The live count drops back as well, so the next connection is served
// normally.
TEST(CHttpServ, ConnectionThePoolRefusesIsClosed) {
  RecordingServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  platform::SetPoolRefusesWorkForTesting(true);
  TestClient client;
  ASSERT_TRUE(client.Connect(server.m_nPort));
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.ClosedWithoutReply(5000));
  platform::SetPoolRefusesWorkForTesting(false);
  EXPECT_EQ(Exchange(server.m_nPort, "GET / HTTP/1.1\r\n\r\n"), kOk) << "served again afterwards";
  EXPECT_EQ(server.Count(), 1u);
}

// Answers with the response the test puts in `answer`.
class FixedServ : public CHttpServ {
 public:
  ~FixedServ() override { Stop(); }
  bool OnRequest(CHttpServConnection* connection) override {
    // A copy, because SendResponse deletes the response it is given.
    return connection->SendResponse(new CHttpResponse(answer));
  }
  CHttpResponse answer;
};

// std::map orders names by byte value, so "B" (0x42) and "Zed" (0x5A) come before "a" (0x61). A
// handler's own Content-Length is sent as well as the one SendResponse computes. A 3000-byte line
// spans more than one 1400-byte piece and still arrives whole.
TEST(CHttpServConnection, SendResponseOrdersHeadersAndAddsContentLengthForABody) {
  const std::string longValue(3000, 'v');
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string expected;
  } cases[] = {
      {"sorted byte-wise, upper case first",
       {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"Zed", "4"}},
       "xyz",
       "HTTP/1.1 200 OK\r\nB: 3\r\nZed: 4\r\na: 1\r\nb: 2\r\nContent-Length: 3\r\n\r\nxyz"},
      {"empty body has no length", {{"X", "1"}}, "", "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n"},
      {"a handler's own length is sent too",
       {{"Content-Length", "9"}},
       "ab",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab"},
      {"long header line sent whole",
       {{"Long", longValue}},
       "",
       "HTTP/1.1 200 OK\r\nLong: " + longValue + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    FixedServ server;
    server.answer.m_strStatus = "200 OK";
    server.answer.m_mapHeaders = c.headers;
    server.answer.m_strBody = c.body;
    ASSERT_TRUE(server.Start(0, "127.0.0.1"));
    EXPECT_EQ(Exchange(server.m_nPort, "GET / HTTP/1.1\r\n\r\n"), c.expected) << c.name;
  }
}

// The file holds a NUL byte, and it is read in binary mode, so all 10 bytes come back; the "?q=1"
// query is ignored. "/" names the folder, not a file. The percent-encoded forms decode to ".."
// segments, "%2f" decodes to a separator, and a backslash counts as one too. The 404 page echoes
// each path undecoded.
TEST(CHttpServ, DefaultHandlerServesFilesOfTheProgramFolderOnly) {
  CHttpServ server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));
  const std::string dir = GetModuleDir();
  ASSERT_FALSE(dir.empty());
  const std::string name = "serv_test_page.bin";
  const std::string content("page\0bytes", 10);
  ASSERT_TRUE(WriteStringToFile(dir + name, content, "wb"));

  EXPECT_EQ(Exchange(server.m_nPort, "GET /" + name + "?q=1 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + content);
  const char* refused[] = {"/missing.html",
                           "/",
                           "/../http_server/",
                           "/sub/../../x",
                           "/%2e%2e/%2E%2e/etc/passwd",
                           "/.%2e/x",
                           "/..%2fx",
                           "/..\\x"};
  for (const char* path : refused) {
    EXPECT_EQ(Exchange(server.m_nPort, std::string("GET ") + path + " HTTP/1.1\r\n\r\n"),
              Expected404(path))
        << path;
  }
  std::remove((dir + name).c_str());
}

// The window first answers 0, which makes the server send its 500 page for "/ask". Then it answers
// a heap response, which the server sends and deletes.
TEST(CHttpServ, NotifyWindowAnswersOrGetsThe500Page) {
  CHttpServ server;
  const CHttpRequest* seen = nullptr;
  bool answer = false;
  platform::Window window(
      [&](platform::UINT msg, platform::WPARAM w, platform::LPARAM) -> platform::LRESULT {
        if (msg != WM_HTTPSERV_REQUEST) return 0;
        seen = reinterpret_cast<const CHttpRequest*>(w);
        EXPECT_EQ(seen->m_strPath, "/ask");
        if (!answer) return 0;
        auto* response = new CHttpResponse;
        response->m_strStatus = "201 Created";
        response->m_strBody = "made";
        return reinterpret_cast<platform::LRESULT>(response);
      });
  server.m_hNotifyWnd = &window;
  ASSERT_TRUE(server.Start(0, "127.0.0.1"));

  for (bool withAnswer : {false, true}) {
    answer = withAnswer;
    std::string reply;
    platform::Event done(/*manualReset=*/true);
    // The client runs on its own thread because the server's message to the window blocks the pool
    // thread until this thread delivers it. An Exchange made on this thread would never be
    // answered.
    std::thread client([&] {
      reply = Exchange(server.m_nPort, "GET /ask HTTP/1.1\r\n\r\n");
      done.Set();
    });
    // The window belongs to this thread: deliver the server's message here.
    platform::WaitForEventPumpingSent(done);
    client.join();
    if (withAnswer) {
      EXPECT_EQ(reply, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade");
    } else {
      EXPECT_NE(reply.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("<p>The requested URL /ask led an error on this server.</p>"),
                std::string::npos)
          << reply;
    }
  }
  EXPECT_NE(seen, nullptr);
}

// A server destroyed while clients are connected, one of them inside a slow
// handler, must wait for them and leave no thread behind (checked by the
// sanitizer builds).
class SlowServ : public CHttpServ {
 public:
  ~SlowServ() override { Stop(); }
  bool OnRequest(CHttpServConnection* connection) override {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto* response = new CHttpResponse;
    response->m_strStatus = "200 OK";
    return connection->SendResponse(response);
  }
  std::atomic<bool> entered{false};
};

// Client 0 is inside the slow handler, client 1 has sent half a head, and clients 2 and 3 have
// sent nothing. Resetting the server runs Stop, which aborts every socket. The 10-second bound is
// below the 20-second I/O time-out, so the stop cannot be waiting for those time-outs to expire.
TEST(CHttpServ, DestroyWhileServingIsSafe) {
  std::vector<std::unique_ptr<TestClient>> clients;
  auto server = std::make_unique<SlowServ>();
  ASSERT_TRUE(server->Start(0, "127.0.0.1"));
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(server->m_nPort));
  }
  ASSERT_TRUE(clients[0]->Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(clients[1]->Send("GET / HTTP/1.1\r\nHost: half"));
  while (!server->entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The answer in progress is either sent whole or cut off by the stop.
  const std::string answer = clients[0]->ReadToClose(2000);
  // The slow handler's response has no body, so SendResponse adds no Content-Length line.
  EXPECT_TRUE(answer.empty() || answer == "HTTP/1.1 200 OK\r\n\r\n") << answer;
  for (size_t i = 1; i < clients.size(); ++i)
    EXPECT_TRUE(clients[i]->ClosedWithoutReply(2000)) << i;
}

}  // namespace
