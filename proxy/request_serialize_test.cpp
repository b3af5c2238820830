/*
 * Checks the request writers on heads parsed by ParseRequestHead or read by ReadRequestHead: the
 * query rebuilt from parsed parameters, the two forms SerializeRequest writes, and the heads
 * HeadForOrigin and PrepareForOrigin give the origin. Each table case pairs a head, written
 * without its blank line, with the bytes expected back.
 */
#include "proxy/request_serialize.h"

#include <gtest/gtest.h>

#include "http_server/http_message.h"

namespace {

// The body is set after parsing, so it never goes through the parser.
CHttpRequest Parse(const std::string& head, const std::string& body = "") {
  CHttpRequest request;
  ParseRequestHead(request, head);
  request.m_strBody = body;
  return request;
}

// A repeated name is grouped under its first appearance: a=1&b=2&a=3 comes back as a=1&a=3&b=2.
// "e=" and a bare "f" stay distinct, "%20" comes out as written, and "/x?" gives an empty query.
TEST(BuildQueryString, RepeatedEmptyAndBareParameters) {
  const struct {
    const char* target;
    const char* query;
  } cases[] = {
      {"/x?k=1&k=2&e=&f", "k=1&k=2&e=&f"},
      {"/x?a=1&b=2&a=3", "a=1&a=3&b=2"},
      // Each "e=" is one NUL byte and the two are joined by a third: four empty values.
      {"/x?e=&e=", "e=&e=&e=&e="},
      {"/x?v=x", "v=x"},
      {"/x?s=a%20b&t=", "s=a%20b&t="},
      {"/x?", ""},
  };
  for (const auto& c : cases) {
    const CHttpRequest request = Parse(std::string("GET ") + c.target + " HTTP/1.1");
    EXPECT_EQ(BuildQueryString(request.m_mapParams, request.m_vecParamNames), c.query) << c.target;
  }
}

// The map holds one value per name, the later Accept, while the name list has Accept twice, so
// both lines read text/html. X-Gone is erased from the map only, so its name is skipped. The
// rebuilt form writes HTTP/1.0 and a path without scheme or host, and it leaves Proxy-Connection
// as it is.
TEST(SerializeRequest, RebuiltForm) {
  CHttpRequest request = Parse(
      "POST http://a.b/x?k=1&k=2&e=&f HTTP/1.1\r\nHost: a.b\r\nAccept: */*\r\nAccept: text/html\r\n"
      "Proxy-Connection: keep-alive\r\nX-Gone: 1",
      "body");
  request.m_mapHeaders.erase("X-Gone");
  std::string text;
  SerializeRequest(request, text, /*raw=*/false);
  EXPECT_EQ(text,
            "POST /x?k=1&k=2&e=&f HTTP/1.0\r\nHost: a.b\r\nAccept: text/html\r\n"
            "Accept: text/html\r\nProxy-Connection: keep-alive\r\n\r\nbody");
}

TEST(SerializeRequest, RawForm) {
  const struct {
    const char* name;
    std::string head;
    std::string expected;
  } cases[] = {
      {"version kept, Proxy-Connection renamed",
       "GET http://a.b/c HTTP/1.1\r\nHost: a.b\r\nProxy-Connection: keep-alive",
       "GET /c HTTP/1.1\r\nHost: a.b\r\nConnection: keep-alive\r\n\r\n"},
      {"relative target unchanged", "GET /c?q=1 HTTP/1.0\r\nHost: a.b",
       "GET /c?q=1 HTTP/1.0\r\nHost: a.b\r\n\r\n"},
      {"a URL in a header stays", "GET /c HTTP/1.1\r\nHost: a.b\r\nReferer: http://r.s/t",
       "GET /c HTTP/1.1\r\nHost: a.b\r\nReferer: http://r.s/t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    // Every head gets the body "B", which the raw form appends right after the blank line.
    SerializeRequest(Parse(c.head, "B"), text, /*raw=*/true);
    EXPECT_EQ(text, c.expected + "B") << c.name;
  }
}

// Whatever form the browser wrote, the origin reads the request the proxy
// decided: the target in origin form, Host naming the decided server.
TEST(HeadForOrigin, TheOriginReadsWhatWasDecided) {
  // In the https case, Host "a.b:443" and the authority "a.b" both split to port 443, so the
  // client's Host stays. In the upper-case case, the Host "a.b." is kept in its own spelling
  // because its key and port match the target's.
  const struct {
    const char* name;
    std::string head;      // without its blank line
    std::string previous;  // where a head without any host goes
    std::string expected;  // without its blank line
  } cases[] = {
      {"absolute URL, its own Host", "GET http://a.b/x HTTP/1.1\r\nHost: a.b", "",
       "GET /x HTTP/1.1\r\nHost: a.b"},
      {"absolute URL without Host gets one, port kept", "GET http://a.b:81/x HTTP/1.1", "",
       "GET /x HTTP/1.1\r\nHost: a.b:81"},
      {"absolute URL without a path, a path in a later line stays",
       "GET http://a.b HTTP/1.1\r\nX: /secret/", "", "GET / HTTP/1.1\r\nX: /secret/\r\nHost: a.b"},
      {"a query right after the authority", "GET http://a.b?q=1 HTTP/1.1\r\nHost: a.b", "",
       "GET /?q=1 HTTP/1.1\r\nHost: a.b"},
      {"the target's host overrides another Host",
       "GET http://black.example/x HTTP/1.1\r\n"
       "Accept: */*\r\nHost: white.example\r\nX: 1",
       "", "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: black.example\r\nX: 1"},
      {"... and a lower-case host line",
       "GET http://black.example/x HTTP/1.1\r\nhost: white.example", "",
       "GET /x HTTP/1.1\r\nhost: black.example"},
      {"... and another port", "GET http://a.b:8080/x HTTP/1.1\r\nHost: a.b", "",
       "GET /x HTTP/1.1\r\nHost: a.b:8080"},
      {"the same server written otherwise keeps its spelling",
       "GET HTTP://A.B:80/x HTTP/1.1\r\nHOST: a.b.", "", "GET /x HTTP/1.1\r\nHOST: a.b."},
      {"https names port 443 without one", "GET https://a.b/x HTTP/1.1\r\nHost: a.b:443", "",
       "GET /x HTTP/1.1\r\nHost: a.b:443"},
      {"origin form keeps its Host", "GET /y HTTP/1.1\r\nHost: c.d", "e.f:80",
       "GET /y HTTP/1.1\r\nHost: c.d"},
      {"origin form without Host names the previous server", "GET /y HTTP/1.0", "c.d:82",
       "GET /y HTTP/1.0\r\nHost: c.d:82"},
      {"... and so does an empty Host", "GET /y HTTP/1.1\r\nhost:\r\nX: 1", "c.d:82",
       "GET /y HTTP/1.1\r\nhost: c.d:82\r\nX: 1"},
      {"Proxy-Connection renamed once",
       "GET /z HTTP/1.1\r\nHost: a.b\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Connection: x",
       "", "GET /z HTTP/1.1\r\nHost: a.b\r\nConnection: keep-alive\r\nProxy-Connection: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRequestReading reading;
    ASSERT_EQ(ReadRequestHead(c.head + "\r\n\r\n", &reading), 0);
    // When ReadRequestHead finds no authority, `previous` becomes it, as for a head inside a
    // tunnel with no host of its own. A return of 0 means the head was read.
    if (reading.m_strAuthority.empty()) reading.m_strAuthority = c.previous;
    EXPECT_EQ(HeadForOrigin(c.head + "\r\n\r\n", reading, reading.m_strAuthority),
              c.expected + "\r\n\r\n");
  }
}

// The relay's rebuilt request names the decided server too.
TEST(PrepareForOrigin, RebuiltFormNamesTheTarget) {
  // The client's lower-case "host" names another server than the target, so both forms carry
  // black.example under the name "host".
  CHttpRequest request =
      Parse("GET http://black.example/x?q=1 HTTP/1.1\r\nhost: white.example", "");
  CRequestReading reading;
  ASSERT_EQ(ReadRequestHead(request.m_strHead, &reading), 0);
  PrepareForOrigin(request, reading, reading.m_strAuthority);
  std::string text;
  SerializeRequest(request, text, /*raw=*/false);
  EXPECT_EQ(text, "GET /x?q=1 HTTP/1.0\r\nhost: black.example\r\n\r\n");
  // This call overwrites `text`. The raw form reads the head PrepareForOrigin rewrote, keeping
  // HTTP/1.1 where the rebuilt form wrote HTTP/1.0.
  SerializeRequest(request, text, /*raw=*/true);
  EXPECT_EQ(text, "GET /x?q=1 HTTP/1.1\r\nhost: black.example\r\n\r\n");
}

}  // namespace
