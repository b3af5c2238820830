/*
 * Checks UrlGet against local servers that each answer with fixed raw bytes. Body and status come
 * back for any status, the request carries the path and the UrlGet agent, chunked and
 * close-delimited bodies are decoded, and redirects are followed unless
 * INTERNET_FLAG_NO_AUTO_REDIRECT is given. Each failure case must return false within 20 seconds,
 * with an empty body and status 0.
 */
#include "support/url_get.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/net.h"
#include "testing/local_http_server.h"

namespace {

using testing_support::LocalConnection;
using testing_support::LocalHttpServer;

// The test servers are local: a proxy from the developer's environment must
// not stand between them and the client.
[[maybe_unused]] const bool kLocalWithoutProxy = setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

// None of these bits is the no-redirect flag, so calls with kUpdaterFlags follow redirects.
constexpr uint32_t kUpdaterFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_ASCII;

// Builds a whole response with its Content-Length; for example, the body "oops" gives
// "Content-Length: 4".
std::string Response(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(UrlGetTest, BodyAndStatusWhateverTheStatus) {
  struct Case {
    const char* name;
    std::string statusLine;
    std::string body;
    long status;
  };
  const Case cases[] = {
      {"200", "200 OK", "version=2.0\r\nsrc=http://x/p.7z\r\n", 200},
      {"404 body returned", "404 Not Found", "<html>missing</html>", 404},
      {"500 body returned", "500 Internal Server Error", "oops", 500},
      {"binary body", "200 OK", std::string("a\0b\xff", 4), 200},
      {"empty body", "204 No Content", "", 204},
  };
  for (const Case& c : cases) {
    LocalHttpServer server(LocalHttpServer::FixedResponse(Response(c.statusLine, c.body)));
    // The stale body and the -1 status show that UrlGet overwrites both outputs.
    std::string body = "stale";
    long status = -1;
    EXPECT_TRUE(UrlGet(server.Url("/soft_data/update.txt"), &body, kUpdaterFlags, &status))
        << c.name;
    EXPECT_EQ(c.body, body) << c.name;
    EXPECT_EQ(c.status, status) << c.name;
    // The status output is optional.
    EXPECT_TRUE(UrlGet(server.Url("/"), &body, 0, nullptr)) << c.name;
    EXPECT_EQ(c.body, body) << c.name;
  }
}

TEST(UrlGetTest, SendsGetWithItsAgent) {
  LocalHttpServer server(LocalHttpServer::FixedResponse(Response("200 OK", "x")));
  std::string body;
  ASSERT_TRUE(UrlGet(server.Url("/a/b?c=1"), &body, kUpdaterFlags));
  // Waits up to 10 s for the handler to return, so Received(0) holds the whole request.
  ASSERT_TRUE(server.WaitForFinished(1, 10000));
  const std::string request = server.Received(0);
  // A position of 0 means the request begins with this request line.
  EXPECT_EQ(0u, request.find("GET /a/b?c=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(std::string::npos, request.find("\r\nUser-Agent: UrlGet\r\n")) << request;
}

TEST(UrlGetTest, ChunkedAndCloseDelimitedBodies) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nabcde"},
  };
  for (const Case& c : cases) {
    LocalHttpServer server(LocalHttpServer::FixedResponse(c.raw));
    std::string body;
    long status = 0;
    EXPECT_TRUE(UrlGet(server.Url(), &body, 0, &status)) << c.name;
    EXPECT_EQ("abcde", body) << c.name;
    EXPECT_EQ(200, status) << c.name;
  }
}

TEST(UrlGetTest, RedirectFollowedUnlessFlagSaysNo) {
  LocalHttpServer target(LocalHttpServer::FixedResponse(Response("200 OK", "moved here")));
  // The 302 carries its own 3-byte body "old" and points to the target's /new.
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: " + target.Url("/new") + "\r\nContent-Length: 3\r\n\r\nold";
  LocalHttpServer origin(LocalHttpServer::FixedResponse(redirect));
  std::string body;
  long status = 0;
  EXPECT_TRUE(UrlGet(origin.Url(), &body, kUpdaterFlags, &status));
  EXPECT_EQ("moved here", body);
  EXPECT_EQ(200, status);

  // With the flag set, the 302 itself is the result, with its body and status.
  EXPECT_TRUE(UrlGet(origin.Url(), &body, INTERNET_FLAG_NO_AUTO_REDIRECT, &status));
  EXPECT_EQ("old", body);
  EXPECT_EQ(302, status);
}

TEST(UrlGetTest, FailuresLeaveEmptyBody) {
  // A port on which nothing listens.
  const platform::SOCKET s = platform::CreateTcpSocket();
  platform::Bind(s, platform::InetAddr("127.0.0.1"), 0);
  uint16_t closedPort = 0;
  platform::GetSockNamePort(s, &closedPort);
  platform::CloseSocket(s);

  // The head promises 100 bytes, but the fixed response sends 15 and closes.
  LocalHttpServer cutShort(LocalHttpServer::FixedResponse(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it"));
  // Reads the request head, then aborts the connection without any answer.
  LocalHttpServer resets([](LocalConnection& conn) {
    std::string head;
    conn.ReadHead(&head);
    conn.Reset();
  });

  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/"},
      {"unresolvable name", "http://no-such-host.invalid/"},
      {"body cut short", cutShort.Url()},
      {"reset before answer", resets.Url()},
      {"not a URL", "not a url"},
      {"file scheme", "file:///etc/hostname"},
  };
  for (const Case& c : cases) {
    std::string body = "stale";
    long status = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UrlGet(c.url, &body, kUpdaterFlags, &status)) << c.name;
    // Each failure must be reported within 20 seconds rather than hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    EXPECT_EQ("", body) << c.name;
    EXPECT_EQ(0, status) << c.name;
  }
}

}  // namespace
