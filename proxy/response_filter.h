// The one change made to a collected HTML response: the configured script is
// put right before the page's last "</html>", after a chunked body has been
// turned into a plain one, and the Content-Length follows.
//
// The values worked on: `response` holds the header block as received (its
// first `headLength` bytes, up to and including the blank line) and the body;
// `head` is the working copy of the header block that will replace those
// bytes; `bodyLength` is the length that `head` is to announce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// When `head` says "Transfer-Encoding: chunked" (any case of "chunked"):
// decodes the chunks after `headLength` into `decoded`, replaces the body in
// `response` with it, drops the Transfer-Encoding line from `head` and returns
// true. Decoding stops at the last chunk (size 0), at a size line without its
// CR LF, or at a size that is not a number of bytes (negative); a chunk that
// claims more bytes than remain gives what remains. Nothing outside `response`
// is ever read. Otherwise returns false and changes nothing.
bool DecodeChunkedBody(std::string& head, std::string& response, size_t headLength,
                       uint32_t bodyLength, std::string* decoded);

// Inserts `script` before the last "</html>" (exact bytes) of the body and
// sets Content-Length in `head` to bodyLength + the script's length. Returns
// the number of bytes inserted; 0, changing nothing, when the body has no
// closing tag.
uint32_t InjectScript(std::string& head, std::string& response, size_t headLength,
                      uint32_t bodyLength, const std::string& script);

// The whole filter of one page: decode, inject, and when a decoded page got no
// script, announce its decoded length. `bodyLength` follows the changes.
void FilterPage(std::string& head, std::string& response, size_t headLength, uint32_t& bodyLength,
                const std::string& script);
