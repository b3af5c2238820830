// What `tarnwick --control` shows of the proxy's answer: a person reads it in
// a terminal, so a page is given as its text, not as its markup.
#pragma once

#include <cstdint>
#include <string>

// The body of `reply` (a whole HTTP answer, head and body) as it is printed:
// a body that is HTML (Content-Type text/html in any case, or a body whose
// first non-blank byte is "<") becomes its text: tags, comments and the
// content of script and style elements removed, &amp; &lt; &gt; &quot; &#39;
// decoded (other entities kept as written), runs of white space folded to
// one blank, one line for each block element (p, h1 to h6, br, hr, div, li,
// title, address and the like), empty lines dropped. Any other body is given
// as it is. Every non-empty result ends in a line feed. Empty when `reply`
// has no end of head or no body.
std::string ControlReplyText(const std::string& reply);

// How a control command sent to a proxy ended.
enum class ControlSend {
  kAnswered,   // the proxy answered and closed the connection (*reply holds it)
  kNoProxy,    // nothing listens on the port
  kNoAnswer,   // a send or receive failed, or no end came in time
};

// Sends the control command `word` (with `url`, or null, as its query) to
// the proxy on 127.0.0.1:`port` as the product's programs do, a request for
// the command's own host name, and reads the answer until the proxy closes
// the connection. `word` must be a known command (FindControlWord). *reply
// holds what came, whatever the outcome.
ControlSend SendControlCommand(const std::string& word, const char* url, uint16_t port,
                               std::string* reply);
