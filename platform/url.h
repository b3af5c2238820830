// A URL parser with the contract of the framework parser the proxy was written
// against: scheme://server[:port][/object], failing on anything else.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ParsedUrl {
  std::string scheme;  // as written, e.g. "http"
  std::string server;  // as written: case kept, without port; an IPv6 address without its brackets
  std::string object;  // from the first "/" after the server; "/" when none
  uint16_t port = 0;   // the given port, else the scheme's default (80, 443, 21), else 0
};

// False, leaving `url` in an unspecified state, for text that is not
// scheme://server[:port][/object] (the server may be "[" IPv6 address "]")
// with a non-empty scheme of letters, digits,
// "+", "-" or ".", a non-empty server and, when given, a port of 1 to 65535.
bool ParseUrl(const std::string& text, ParsedUrl* url);

}  // namespace platform
