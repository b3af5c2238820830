/*
 * Checks the HTML response filter on a header block and a body given separately. It covers script
 * injection before the last "</html>", chunked decoding with the Content-Length it leaves, and
 * whether decoding stays inside the response and leaves a non-chunked one untouched.
 */
#include "proxy/response_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "http_server/http_message.h"

namespace {

const std::string kScript = "<script>x=1;</script>";  // 21 bytes

struct Filtered {
  std::string head;
  std::string body;
  uint32_t length;
};

// Runs the page filter on a response whose header block is `head` and whose
// body is `body`, announcing `length`.
Filtered Filter(const std::string& head, const std::string& body, uint32_t length,
                const std::string& script = kScript) {
  std::string response = head + body;
  std::string newHead = head;
  FilterPage(newHead, response, head.size(), length, script);
  // FilterPage changes only the body bytes of `response` and the separate `newHead`, so the body
  // still starts at the original header block's length.
  return {newHead, response.substr(head.size()), length};
}

// `length` comes back unchanged unless the body was chunked, because injection raises only the
// Content-Length header: 100 + 20 = 120 and 16 + 21 = 37. A decoded body sets it to the decoded
// size: "a</ht" plus "ml>" gives 8, and 8 + 21 = 29. The chunk extension, the trailer and the
// capitalised "Chunked" do not stop decoding.
TEST(FilterPage, Cases) {
  const std::string html =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n";
  const std::string page100 = std::string(93, 'p') + "</html>";
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: Chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    std::string body;
    uint32_t length;
    std::string script;
    std::string expectedHead;
    std::string expectedBody;
    uint32_t expectedLength;
  } cases[] = {
      {"script before the tag, length grows", html, page100, 100, std::string(20, 's'),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 120\r\n\r\n",
       std::string(93, 'p') + std::string(20, 's') + "</html>", 100},
      {"only before the last of two tags", html, "a</html>b</html>", 16, kScript,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 37\r\n\r\n",
       "a</html>b" + kScript + "</html>", 16},
      {"upper-case tag is not found", html, "a</HTML>", 8, kScript, html, "a</HTML>", 8},
      {"chunked 5+3 with the tag ending in the second chunk", chunkedHead,
       "5\r\na</ht\r\n3;ext=1\r\nml>\r\n0\r\nTrailer: x\r\n\r\n", 0, kScript,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 29\r\n\r\n",
       "a" + kScript + "</html>", 8},
      {"chunked without a tag gets its decoded length", chunkedHead, "4\r\nabcd\r\n0\r\n\r\n", 0,
       kScript, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n", "abcd",
       4},
      {"a tag in the header block is not the page's", "HTTP/1.1 200 OK\r\nX: </html>\r\n\r\n",
       "no tag", 6, kScript, "HTTP/1.1 200 OK\r\nX: </html>\r\n\r\n", "no tag", 6},
  };
  for (const auto& c : cases) {
    const Filtered out = Filter(c.head, c.body, c.length, c.script);
    EXPECT_EQ(out.head, c.expectedHead) << c.name;
    EXPECT_EQ(out.body, c.expectedBody) << c.name;
    EXPECT_EQ(out.length, c.expectedLength) << c.name;
  }
}

// "ff" asks for 255 bytes and gets the 3 that are left; the huge size saturates and takes all 5
// remaining bytes. In the shifted case, 0xdef bytes are asked for after "def\r\n", and the 5 bytes
// "0\r\n\r\n" are taken as data. A size with no digits reads as 0, the last chunk. Every case
// still returns true and drops the Transfer-Encoding line, even with an empty body.
TEST(DecodeChunkedBody, NeverReadsOutsideTheResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string body;
    std::string decoded;
  } cases[] = {
      {"size larger than what is left", "ff\r\nabc", "abc"},
      {"huge size", "7fffffffffffffffffff\r\nxyz\r\n", "xyz\r\n"},
      {"negative size stops", "-5\r\nabcde\r\n", ""},
      {"size without its line end stops", "5", ""},
      {"no digits means the last chunk", "zz\r\nabc\r\n", ""},
      // The size line is looked for two bytes after the data: "\ndef" reads as 0xdef.
      {"missing CR LF after the data shifts the size line", "3\r\nabc3\r\ndef\r\n0\r\n\r\n",
       "abc0\r\n\r\n"},
      {"blanks and 0x before the digits", " 0x2\r\nab\r\n0\r\n\r\n", "ab"},
      {"empty body", "", ""},
  };
  for (const auto& c : cases) {
    std::string response = head + c.body;
    std::string newHead = head;
    std::string decoded;
    ASSERT_TRUE(DecodeChunkedBody(newHead, response, head.size(), 0, &decoded)) << c.name;
    EXPECT_EQ(decoded, c.decoded) << c.name;
    EXPECT_EQ(response, head + c.decoded) << c.name;
    EXPECT_EQ(newHead, "HTTP/1.1 200 OK\r\n\r\n") << c.name;
  }
  // A Transfer-Encoding other than chunked returns false and leaves the response byte for byte.
  std::string plainHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n";
  std::string response = plainHead + "5\r\nabcde\r\n0\r\n\r\n";
  const std::string before = response;
  std::string decoded;
  EXPECT_FALSE(DecodeChunkedBody(plainHead, response, plainHead.size(), 0, &decoded));
  EXPECT_EQ(response, before);
}

// With no closing tag the result is 0, and neither the body nor the Content-Length changes.
TEST(InjectScript, NothingWithoutATag) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  std::string response = head + "abc";
  EXPECT_EQ(InjectScript(head, response, head.size(), 3, kScript), 0u);
  EXPECT_EQ(response, head + "abc");
}

}  // namespace
