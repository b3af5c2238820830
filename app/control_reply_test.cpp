/*
 * Checks ControlReplyText row by row. Each row pairs a whole HTTP answer with the text printed for
 * it. The rows cover plain bodies, pages found by Content-Type or by a leading '<', entity and
 * blank handling, block lines, hidden content, and answers with no body or no end of head.
 */
#include "app/control_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ControlReplyTextTest, PagesBecomeTheirTextOtherBodiesStay) {
  // ControlReplyText never reads Content-Length, so its value need not match the bodies added to
  // this head.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
  const struct {
    const char* name;
    // The whole answer, head and body, as SendControlCommand collects it.
    std::string reply;
    std::string text;
  } rows[] = {
      {"plain body", ok + "ping", "ping\n"},
      {"plain body with its line feed", ok + "resume\n", "resume\n"},
      {"refusal in plain text",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nRefused: <not> a page",
       "Refused: <not> a page\n"},
      {"the update page",
       ok + "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick"
            "</title></head><body><h1>OK</h1><p>The proxy server's configuration updated "
            "successfully.</p><hr><address>HttpServ By TLVN</address></body></html>",
       "Tarnwick\nOK\nThe proxy server's configuration updated successfully.\nHttpServ By "
       "TLVN\n"},
      {"the quit-link page",
       ok + "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick"
            "</title></head><body><a href=http://127.0.0.1:8080/quit>Quit</a><hr><address>"
            "HttpServ By TLVN</address></body></html>",
       "Tarnwick\nQuit\nHttpServ By TLVN\n"},
      {"HTML by its Content-Type, any case",
       "HTTP/1.1 200 OK\r\ncontent-type: Text/HTML; charset=utf-8\r\n\r\nhello <b>you</b>",
       "hello you\n"},
      {"entities decoded once, white space folded",
       ok + "  <p>a &amp;lt; b\r\n\t&quot;c&quot; &#39;d&#39; &gt; &nbsp;</p>",
       "a &lt; b \"c\" 'd' > &nbsp;\n"},
      {"one line per block, empty ones dropped",
       ok + "<div>one<br>two<BR/><li>three</li><p></p><H2>four</H2></div>",
       "one\ntwo\nthree\nfour\n"},
      {"comments, scripts and styles are no text",
       ok + "<p>a<!-- <p>hidden</p> -->b</p><script>if (x < 1) y();</script>"
            "<STYLE>p { color: red }</STYLE >c",
       "ab\nc\n"},
      {"a lone < is text", ok + "<p>1 < 2</p>", "1 < 2\n"},
      {"an unclosed tag ends the text", ok + "<p>kept<a href=", "kept\n"},
      {"no body", ok, ""},
      {"no end of head", "HTTP/1.1 200 OK\r\n", ""},
  };
  // A failing row is reported with its name. The remaining rows still run, since EXPECT_EQ does
  // not stop the test.
  for (const auto& row : rows) {
    EXPECT_EQ(ControlReplyText(row.reply), row.text) << row.name;
  }
}

}  // namespace
