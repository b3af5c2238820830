#include "proxy/request_serialize.h"

#include <gtest/gtest.h>

#include "http_server/http_message.h"

namespace {

CHttpRequest Parse(const std::string& head, const std::string& body = "") {
  CHttpRequest request;
  ParseRequestHead(request, head);
  request.m_strBody = body;
  return request;
}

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
  };
  for (const auto& c : cases) {
    std::string text;
    SerializeRequest(Parse(c.head, "B"), text, /*raw=*/true);
    EXPECT_EQ(text, c.expected + "B") << c.name;
  }
}

}  // namespace
