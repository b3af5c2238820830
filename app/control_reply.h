// What `tarnwick --control` shows of the proxy's answer: a person reads it in
// a terminal, so a page is given as its text, not as its markup.
#pragma once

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
