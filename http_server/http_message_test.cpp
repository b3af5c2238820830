/*
 * Tests, with GoogleTest, the request-head parser, the stream splitter and the head-text functions
 * declared beside them. Most tests are tables of cases run in one loop, and each failure carries
 * the case's name or head. ParseRequestHead cases give the head without its final CR LF CR LF, as
 * the parser takes it. ReadRequestHead cases append those four bytes before the call. The splitter
 * tests read the public m_nBodyLeft and m_strBuffer after each Split, because those two members
 * carry a message from one call to the next.
 */
#include "http_server/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
// One NUL byte, built by count and char because a "\0" literal would convert to an empty string;
// the parser uses this byte for a parameter written "name=" with nothing after it.
const std::string kNul(1, '\0');

// Lists the parameters in m_vecParamNames order, so one comparison checks names, values and
// first-appearance order together; at() throws if a listed name is missing from the map.
Params ParamsInOrder(const CHttpRequest& request) {
  Params out;
  for (const auto& name : request.m_vecParamNames)
    out.emplace_back(name, request.m_mapParams.at(name));
  return out;
}

// Table of targets and their expected m_strPath and parameters.
TEST(ParseRequestHead, TargetsAndParameters) {
  struct Case {
    const char* name;
    std::string head;
    std::string path;
    Params params;
  };
  const Case cases[] = {
      {"query with empty and missing values",
       "GET /a?x=1&y=&z HTTP/1.1\r\nHost: h",
       "/a",
       {{"x", "1"}, {"y", kNul}, {"z", ""}}},
      {"repeated name joined by NUL",
       "GET /a?x=1&x=2 HTTP/1.1\r\nHost: h",
       "/a",
       {{"x", "1" + kNul + "2"}}},
      {"empty pieces kept", "GET /a?&k HTTP/1.1", "/a", {{"", ""}, {"k", ""}}},
      {"no percent-decoding", "GET /s?q=a%20b+c HTTP/1.1", "/s", {{"q", "a%20b+c"}}},
      {"absolute URL of the Host", "GET http://Server1/p HTTP/1.1\r\nHost: server1", "/p", {}},
      {"absolute URL without a Host line",
       "GET http://Server1/p HTTP/1.1",
       "http://Server1/p/",
       {}},
      {"absolute URL of another host",
       "GET http://other/p HTTP/1.1\r\nHost: server1",
       "http://other/p/",
       {}},
      {"bare host becomes /", "GET http://server1 HTTP/1.1\r\nHost: server1", "/", {}},
      {"relative target without slash", "GET abc HTTP/1.1", "abc/", {}},
      {"empty target", "GET  HTTP/1.1", "/", {}},
      {"asterisk", "OPTIONS * HTTP/1.1", "*/", {}},
  };
  for (const Case& c : cases) {
    CHttpRequest request;
    ParseRequestHead(request, c.head);
    EXPECT_EQ(request.m_strPath, c.path) << c.name;
    EXPECT_EQ(ParamsInOrder(request), c.params) << c.name;
    // The stored head is the given text with the four bytes CR LF CR LF appended.
    EXPECT_EQ(request.m_strHead, c.head + "\r\n\r\n") << c.name;
  }
}

// Every head here fails the three-token rule, yet m_strHead is still filled.
TEST(ParseRequestHead, RequestLineNotThreeTokensLeavesOnlyTheHead) {
  // "GET  /a" splits into four tokens because of its empty middle one; a tab is not a separator,
  // so the last head is a single token.
  const char* heads[] = {"GET  /a HTTP/1.1\r\nHost: h", "GET /a", "GET /a HTTP/1.1 extra", "",
                         "GET\t/a\tHTTP/1.1"};
  for (const char* head : heads) {
    CHttpRequest request;
    ParseRequestHead(request, head);
    EXPECT_EQ(request.m_strHead, std::string(head) + "\r\n\r\n") << head;
    EXPECT_TRUE(request.m_strMethod.empty() && request.m_strUri.empty() &&
                request.m_strPath.empty() && request.m_mapHeaders.empty() &&
                request.m_vecHeaderNames.empty() && request.m_mapParams.empty())
        << head;
  }
}

// Checks header names kept as written, values trimmed, the last value kept and a line without a
// colon dropped.
TEST(ParseRequestHead, Headers) {
  CHttpRequest request;
  ParseRequestHead(request,
                   "POST /f HTTP/1.0\r\nAccept: a\r\nhost: lower\r\nX-Tight:value \t\r\n"
                   "no colon line\r\nAccept:  b\r\nX-Empty:");
  EXPECT_EQ(request.m_strMethod, "POST");
  EXPECT_EQ(request.m_strUri, "/f");
  // Accept appears twice; the later line wins and its two leading blanks are trimmed away.
  EXPECT_EQ(request.m_mapHeaders["Accept"], "b");
  // No blank after the colon is still accepted here, and the trailing blank and tab are trimmed.
  EXPECT_EQ(request.m_mapHeaders["X-Tight"], "value");
  EXPECT_EQ(request.m_mapHeaders["host"], "lower");
  EXPECT_EQ(request.m_mapHeaders["X-Empty"], "");
  // The lower-case host line is not the Host header; the lookup added an empty one.
  ASSERT_EQ(request.m_mapHeaders.count("Host"), 1u);
  // count() and at() do not insert, unlike the operator[] lookups above, so this checks what the
  // parser itself put in the map.
  EXPECT_EQ(request.m_mapHeaders.at("Host"), "");
  // The names vector keeps both Accept lines and omits "no colon line".
  EXPECT_EQ(request.m_vecHeaderNames,
            (std::vector<std::string>{"Accept", "host", "X-Tight", "Accept", "X-Empty"}));
}

// std::map orders names with char_traits<char>, which compares bytes as unsigned. Upper case
// therefore sorts before lower case, and the bytes above ASCII sort last.
TEST(ParseRequestHead, HeaderMapIsInByteOrder) {
  CHttpRequest request;
  ParseRequestHead(request, "GET / HTTP/1.1\r\nb: 1\r\nB: 2\r\na: 3\r\nHost: h\r\n\xC3\xA9: 4");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.m_mapHeaders) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Host", "a", "b", "\xC3\xA9"}));
}

// Turns pieces into (type, data) pairs so EXPECT_EQ can compare and print whole sequences.
std::vector<std::pair<int, std::string>> Pieces(const std::vector<CHttpPiece>& pieces) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& piece : pieces) out.emplace_back(piece.m_nType, piece.m_strData);
  return out;
}

// A 10-byte body arriving as 4 bytes and then 6 bytes.
TEST(CHttpSplitter, FramesByContentLength) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  CHttpSplitter splitter;
  std::vector<CHttpPiece> pieces;
  EXPECT_EQ(splitter.Split(head + "abcd", pieces), 2);
  EXPECT_EQ(Pieces(pieces), (std::vector<std::pair<int, std::string>>{{HTTP_PIECE_HEAD, head},
                                                                      {HTTP_PIECE_BODY, "abcd"}}));
  // 10 announced minus 4 emitted leaves 6 expected.
  EXPECT_EQ(splitter.m_nBodyLeft, 6u);
  // The second call returns only the new body piece, because Split clears `pieces` first.
  EXPECT_EQ(splitter.Split("efghij", pieces), 1);
  EXPECT_EQ(Pieces(pieces),
            (std::vector<std::pair<int, std::string>>{{HTTP_PIECE_BODY, "efghij"}}));
  EXPECT_EQ(splitter.m_nBodyLeft, 0u);
  // Once the body is complete, nothing remains buffered.
  EXPECT_TRUE(splitter.m_strBuffer.empty());
}

// Several messages in one call: a head without Content-Length has no body, so b is followed at
// once by c's head.
TEST(CHttpSplitter, MessagesBackToBack) {
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const std::string b = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string c = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  const std::string lower = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n";
  CHttpSplitter splitter;
  std::vector<CHttpPiece> pieces;
  splitter.Split(a + "xy" + b + c + "z" + lower + "abc" + "HTTP/1.1 1", pieces);
  EXPECT_EQ(Pieces(pieces), (std::vector<std::pair<int, std::string>>{{HTTP_PIECE_HEAD, a},
                                                                      {HTTP_PIECE_BODY, "xy"},
                                                                      {HTTP_PIECE_HEAD, b},
                                                                      {HTTP_PIECE_HEAD, c},
                                                                      {HTTP_PIECE_BODY, "z"},
                                                                      {HTTP_PIECE_HEAD, lower},
                                                                      {HTTP_PIECE_BODY, "abc"}}))
      << "a lower-case content-length frames a body, as it does for an origin";
  // The trailing partial head stays buffered until its CR LF CR LF arrives.
  EXPECT_EQ(splitter.m_strBuffer, "HTTP/1.1 1");
}

// "-1" is stored into the unsigned m_nBodyLeft as 0xFFFFFFFF. Everything after the head, the 8
// bytes of "rest\r\n\r\n", is therefore emitted as body.
TEST(CHttpSplitter, NegativeLengthMakesTheRestBody) {
  CHttpSplitter splitter;
  std::vector<CHttpPiece> pieces;
  splitter.Split("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nrest\r\n\r\n", pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].m_strData, "rest\r\n\r\n");
  // 0xFFFFFFFF minus the 8 bytes already emitted.
  EXPECT_EQ(splitter.m_nBodyLeft, 0xFFFFFFFFu - 8);
}

// Every cut of a stream into two calls gives the same bytes in the same pieces
// boundaries of head and body.
TEST(CHttpSplitter, SameResultAtEveryCut) {
  // Three messages; the middle one has no body, so two heads meet with nothing between them.
  const std::string stream =
      "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.1\r\n\r\n"
      "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
  // Every cut from 0 to size inclusive, so an empty first or second call is covered too.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    CHttpSplitter splitter;
    std::vector<CHttpPiece> pieces;
    std::string heads, bodies;
    // Pieces are gathered after each call, because the next Split clears the vector.
    for (const std::string& part : {stream.substr(0, cut), stream.substr(cut)}) {
      splitter.Split(part, pieces);
      for (const auto& piece : pieces)
        (piece.m_nType == HTTP_PIECE_HEAD ? heads : bodies) += piece.m_strData + "|";
    }
    // Heads must arrive whole whatever the cut, each ended by one "|".
    EXPECT_EQ(heads,
              "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n|GET /b HTTP/1.1\r\n\r\n|"
              "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\n|")
        << "cut at " << cut;
    // Body pieces may be split at the cut, so only their joined bytes are compared.
    std::string joined;
    for (char ch : bodies)
      if (ch != '|') joined += ch;
    EXPECT_EQ(joined, "helloxyz") << "cut at " << cut;
    EXPECT_EQ(splitter.m_nBodyLeft, 0u) << "cut at " << cut;
  }
}

// "Connection:keep-alive" has no blank after its colon, and "Connection-Id" and "Proxy-Connection"
// contain the name Connection. Together they test exact line-start matching.
const std::string kHead =
    "GET http://server1/a HTTP/1.1\r\nHost: server1\r\nConnection:keep-alive\r\n"
    "Connection-Id: 7\r\nProxy-Connection: keep-alive\r\nContent-Length: 12\r\n\r\n";

// A lower-case name and a missing blank both give 0. The first matching line wins, and its value
// is read up to the first non-digit ("7x" gives 7). A sign after extra blanks is kept.
TEST(HeaderText, GetContentLength) {
  const struct {
    std::string head;
    int expected;
  } cases[] = {
      {kHead, 12},
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\ncontent-length: 5\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nContent-Length:5\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nContent-Length: 7x\r\nContent-Length: 9\r\n\r\n", 7},
      {"GET / HTTP/1.1\r\nContent-Length:  -3\r\n\r\n", -3},
  };
  for (const auto& c : cases) EXPECT_EQ(GetContentLength(c.head), c.expected) << c.head;
}

// The reading every head gets before it is decided or forwarded: a head an
// origin could read otherwise than we do is refused, never guessed at.
TEST(ReadRequestHead, RefusesWhatAnOriginCouldReadOtherwise) {
  // Each case pairs a head with the expected return: 0 accepted, 400 or 501 refused.
  const struct {
    const char* name;
    std::string head;  // without its blank line
    int result;
  } cases[] = {
      {"no body", "POST /p HTTP/1.1\r\nHost: a", 0},
      {"one length", "POST /p HTTP/1.1\r\nContent-Length: 12", 0},
      {"the same length twice", "POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:3", 0},
      {"zero", "POST /p HTTP/1.1\r\nContent-Length: 0", 0},
      {"2^31 - 1", "POST /p HTTP/1.1\r\nContent-Length: 2147483647", 0},
      {"a value with blanks and bytes above ASCII", "GET / HTTP/1.1\r\nX: a b\t\xC3\xA9", 0},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a", 0},
      {"CONNECT's authority", "CONNECT a:443 HTTP/1.1\r\nHost: a:443", 0},
      {"Transfer-Encoding", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked", 501},
      {"Transfer-Encoding in any case", "POST /p HTTP/1.1\r\ntRANSFER-encoding: gzip", 501},
      {"Transfer-Encoding with a length",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: x", 501},
      {"two lengths", "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6", 400},
      {"two lengths, one in lower case",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 50", 400},
      {"a list of lengths", "POST /p HTTP/1.1\r\nContent-Length: 5, 5", 400},
      {"negative", "POST /p HTTP/1.1\r\nContent-Length: -5", 400},
      {"empty", "POST /p HTTP/1.1\r\nContent-Length: ", 400},
      {"not a number", "POST /p HTTP/1.1\r\nContent-Length: 5x", 400},
      {"2^31", "POST /p HTTP/1.1\r\nContent-Length: 2147483648", 400},
      {"eleven digits", "POST /p HTTP/1.1\r\nContent-Length: 00000000001", 400},
      {"the name only inside a value", "POST /p HTTP/1.1\r\nX-Note: Transfer-Encoding: chunked", 0},
      {"a longer name", "POST /p HTTP/1.1\r\nContent-Lengths: 5\r\nTransfer-Encodings: x", 0},
      {"a blank before the colon", "POST /p HTTP/1.1\r\nContent-Length : 5", 400},
      {"a tab before the colon", "GET / HTTP/1.1\r\nHost\t: a", 400},
      {"a folded line", "GET / HTTP/1.1\r\nHost: a\r\n b", 400},
      {"a folded line with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tHost: b", 400},
      {"a line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense", 400},
      {"an empty name", "GET / HTTP/1.1\r\n: a", 400},
      {"a bare LF ends a line", "GET / HTTP/1.1\r\nHost: a\nHost: b", 400},
      {"a bare LF after the request line", "GET / HTTP/1.1\nHost: b", 400},
      {"a bare CR", "GET / HTTP/1.1\r\nHost: a\rHost: b", 400},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b", 26), 400},
      {"a control byte in a value", "GET / HTTP/1.1\r\nX: a\x01", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a", 400},
      {"two Host lines in other cases", "GET / HTTP/1.1\r\nhost: a\r\nHOST: b", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: a", 400},
      {"a tab in the request line", "GET\t/ HTTP/1.1\r\nHost: a", 400},
      {"no version", "GET /\r\nHost: a", 400},
      {"a version of another protocol", "GET / XTTP/1.1\r\nHost: a", 400},
      {"HTTP/2 in a request line", "PRI * HTTP/2.0", 400},
      {"a lower-case version", "GET / http/1.1\r\nHost: a", 400},
      {"a method with a byte outside tokens", "G(T / HTTP/1.1\r\nHost: a", 400},
      {"a relative target", "GET a/b HTTP/1.1\r\nHost: a", 400},
      {"a scheme's name alone", "GET http HTTP/1.1\r\nHost: a", 400},
      {"a fragment", "GET /a#b HTTP/1.1\r\nHost: a", 400},
      {"another scheme", "GET ftp://a/b HTTP/1.1\r\nHost: a", 400},
      {"user info in the target", "GET http://white@black/ HTTP/1.1\r\nHost: white", 400},
      {"an empty authority", "GET http:///x HTTP/1.1\r\nHost: a", 400},
      {"* for another method", "GET * HTTP/1.1\r\nHost: a", 400},
      {"the request line alone is no header", "Transfer-Encoding: x", 400},
  };
  for (const auto& c : cases) {
    CRequestReading reading;
    EXPECT_EQ(ReadRequestHead(c.head + "\r\n\r\n", &reading), c.result) << c.name;
    // The return value and m_nError must agree.
    EXPECT_EQ(reading.m_nError, c.result) << c.name;
  }
}

// Where a request goes and where it ends, however its head is spelled.
TEST(ReadRequestHead, AuthorityTargetAndLength) {
  // Cases that must be accepted, with the authority, target, form and length they must yield.
  const struct {
    const char* name;
    std::string head;
    std::string authority;
    std::string target;
    bool absolute;
    bool https;
    uint32_t length;
  } cases[] = {
      {"origin form, Host", "GET /a?b HTTP/1.1\r\nHost: w.example", "w.example", "/a?b", false,
       false, 0},
      {"a lower-case host line", "GET / HTTP/1.1\r\nhost: w.example:81", "w.example:81", "/", false,
       false, 0},
      {"the absolute target decides, whatever Host says",
       "GET http://b.example/x HTTP/1.1\r\nHost: w.example", "b.example", "/x", true, false, 0},
      {"the scheme in any case", "GET HtTp://B.example:8080/x?y HTTP/1.1", "B.example:8080", "/x?y",
       true, false, 0},
      {"https", "GET HTTPS://b.example HTTP/1.1", "b.example", "/", true, true, 0},
      {"a query right after the authority", "GET http://b.example?q HTTP/1.1", "b.example", "/?q",
       true, false, 0},
      {"an IPv6 authority", "GET http://[::1]:80/ HTTP/1.1", "[::1]:80", "/", true, false, 0},
      {"a length in any case", "POST / HTTP/1.1\r\nHost: a\r\ncOnTeNt-LeNgTh: 7", "a", "/", false,
       false, 7},
      {"no Host at all (HTTP/1.0)", "GET /x HTTP/1.0", "", "/x", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRequestReading reading;
    // ASSERT stops the test at a refusal, since the other members are unspecified then.
    ASSERT_EQ(ReadRequestHead(c.head + "\r\n\r\n", &reading), 0);
    EXPECT_EQ(reading.m_strAuthority, c.authority);
    EXPECT_EQ(reading.m_strTarget, c.target);
    EXPECT_EQ(reading.m_bAbsoluteForm, c.absolute);
    EXPECT_EQ(reading.m_bHttps, c.https);
    EXPECT_EQ(reading.m_nContentLength, c.length);
  }
}

// The framing names of a response, found and spelled whatever case an
// origin wrote them in.
TEST(HeaderText, NamesInAnyCase) {
  // "X-Content-Type" must not match Content-Type, since the whole name is compared. The two
  // Content-Length lines differ only in case.
  std::string head =
      "HTTP/1.1 200 OK\r\ncontent-TYPE:  text/html \r\nX-Content-Type: no\r\n"
      "content-length: 5\r\nCONTENT-LENGTH: 5\r\n\r\n";
  EXPECT_EQ(GetHeaderValueAnyCase(head, "Content-Type", "none"), "text/html");
  EXPECT_EQ(GetHeaderValueAnyCase(head, "Content-Encoding", "none"), "none");
  EXPECT_EQ(GetContentLengthAnyCase(head), 5);
  // Respells both length lines in place; content-TYPE is left as it was.
  SpellHeaderName(head, "Content-Length");
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\ncontent-TYPE:  text/html \r\nX-Content-Type: no\r\n"
            "Content-Length: 5\r\nContent-Length: 5\r\n\r\n");
  // Because the names now match exactly, SetHeader changes the first length line instead of adding
  // a third one. The second line keeps its 5.
  SetHeader(head, "Content-Length", "9", /*bAdd=*/true);
  EXPECT_NE(head.find("no\r\nContent-Length: 9\r\nContent-Length: 5\r\n\r\n"), std::string::npos)
      << "the origin's line is set, not a second one added: " << head;
}

TEST(HeaderText, GetHeaderValue) {
  // Connection has no match, because its line has no blank after the colon. Proxy-Connection does
  // not count either, because matching starts at the beginning of a line.
  EXPECT_EQ(GetHeaderValue(kHead, "Proxy-Connection", "none"), "keep-alive");
  EXPECT_EQ(GetHeaderValue(kHead, "Connection", "none"), "none") << "no blank after the colon";
  EXPECT_EQ(GetHeaderValue(kHead, "host", "none"), "none") << "names compare with case";
}

// RemoveHeader needs no blank after the colon, so "Connection:keep-alive" goes. "Connection-Id:"
// does not begin with "Connection:", so the second call finds nothing.
TEST(HeaderText, RemoveHeader) {
  std::string head = kHead;
  EXPECT_TRUE(RemoveHeader(head, "Connection"));
  EXPECT_EQ(head,
            "GET http://server1/a HTTP/1.1\r\nHost: server1\r\nConnection-Id: 7\r\n"
            "Proxy-Connection: keep-alive\r\nContent-Length: 12\r\n\r\n");
  EXPECT_FALSE(RemoveHeader(head, "Connection")) << "Connection-Id is another header";
  EXPECT_FALSE(RemoveHeader(head, "Accept"));
}

// RenameHeader matches "old: " with the blank, so the Connection line without one is left alone.
TEST(HeaderText, RenameHeader) {
  std::string head = kHead;
  EXPECT_TRUE(RenameHeader(head, "Proxy-Connection", "Connection"));
  EXPECT_NE(head.find("\r\nConnection: keep-alive\r\nContent-Length"), std::string::npos) << head;
  std::string unchanged = kHead;
  EXPECT_FALSE(RenameHeader(unchanged, "Connection", "X")) << "needs a blank after the colon";
  EXPECT_EQ(unchanged, kHead);
}

// Setting an existing line rewrites it as "name: value", adding the blank its original lacked.
// Adding puts the new line just before the blank line.
TEST(HeaderText, SetHeader) {
  const std::string base = "GET / HTTP/1.1\r\nHost: h\r\nConnection:keep-alive\r\n\r\n";
  const struct {
    const char* name;
    const char* value;
    bool add;
    std::string expected;
  } cases[] = {
      {"Connection", "Close", false, "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n"},
      {"Accept", "*/*", true,
       "GET / HTTP/1.1\r\nHost: h\r\nConnection:keep-alive\r\nAccept: */*\r\n\r\n"},
      {"Accept", "*/*", false, base},
  };
  for (const auto& c : cases) {
    std::string head = base;
    SetHeader(head, c.name, c.value, c.add);
    EXPECT_EQ(head, c.expected) << c.name << " add=" << c.add;
  }
}

TEST(HeaderText, StripAbsoluteUrl) {
  const struct {
    std::string head;
    bool ok;
    std::string after;
    std::string host;
  } cases[] = {
      {"GET http://server1/a HTTP/1.1\r\n\r\n", true, "GET /a HTTP/1.1\r\n\r\n", "server1"},
      {"GET http://server1:8080/ HTTP/1.1\r\n\r\n", true, "GET / HTTP/1.1\r\n\r\n", "server1:8080"},
      {"GET HTTP://server1/a HTTP/1.1\r\n\r\n", false, "GET HTTP://server1/a HTTP/1.1\r\n\r\n",
       "-"},
      {"GET http://server1", false, "GET http://server1", "-"},
      {"GET /a HTTP/1.1\r\nReferer: http://r/x\r\n\r\n", true,
       "GET /a HTTP/1.1\r\nReferer: /x\r\n\r\n", "r"},
  };
  for (const auto& c : cases) {
    std::string head = c.head;
    std::string host = "-";
    EXPECT_EQ(StripAbsoluteUrl(head, &host), c.ok) << c.head;
    EXPECT_EQ(head, c.after) << c.head;
    EXPECT_EQ(host, c.host) << c.head;
  }
  std::string head = "GET http://a/b HTTP/1.1";
  // A null host pointer is accepted, and the head is still edited.
  EXPECT_TRUE(StripAbsoluteUrl(head, nullptr));
  EXPECT_EQ(head, "GET /b HTTP/1.1");
}

}  // namespace
