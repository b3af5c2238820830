#include "platform/url.h"

#include <cctype>

#include "platform/net.h"

namespace platform {

namespace {

uint16_t DefaultPort(const std::string& scheme) {
  std::string lower;
  // Matched without regard to case: "HTTP" gives 80, and an unknown scheme gives 0.
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http") return 80;
  if (lower == "https") return 443;
  if (lower == "ftp") return 21;
  return 0;
}

}  // namespace

bool ParseUrl(const std::string& text, ParsedUrl* url) {
  const size_t sep = text.find("://");
  // sep == 0 rejects an empty scheme such as "://host".
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  url->scheme = text.substr(0, sep);
  const size_t serverStart = sep + 3;
  size_t serverEnd = serverStart;
  if (serverStart < text.size() && text[serverStart] == '[') {
    // An IPv6 address: its colons are no port's.
    const size_t close = text.find(']', serverStart);
    // close == serverStart + 1 rejects empty brackets "[]".
    if (close == std::string::npos || close == serverStart + 1) return false;
    url->server = text.substr(serverStart + 1, close - serverStart - 1);
    IpAddress address;
    if (url->server.find(':') == std::string::npos || !ParseIpAddress(url->server, &address)) {
      return false;
    }
    serverEnd = close + 1;
    // After ']' only a port, an object or the end may follow, so "[::1]x" fails.
    if (serverEnd < text.size() && text[serverEnd] != ':' && text[serverEnd] != '/') return false;
  } else {
    while (serverEnd < text.size() && text[serverEnd] != ':' && text[serverEnd] != '/') ++serverEnd;
    if (serverEnd == serverStart) return false;
    url->server = text.substr(serverStart, serverEnd - serverStart);
  }
  url->port = DefaultPort(url->scheme);
  size_t objectStart = serverEnd;
  if (serverEnd < text.size() && text[serverEnd] == ':') {
    size_t digits = serverEnd + 1;
    unsigned long port = 0;
    while (digits < text.size() && text[digits] != '/') {
      // The check before each multiply stops the value one digit past 65535, so it can't overflow:
      // "99999" is built and refused after the loop, while "999999" fails at its sixth digit.
      if (!std::isdigit(static_cast<unsigned char>(text[digits])) || port > 65535) return false;
      port = port * 10 + static_cast<unsigned long>(text[digits] - '0');
      ++digits;
    }
    // An empty port such as "host:/" and port 0 are refused.
    if (digits == serverEnd + 1 || port == 0 || port > 65535) return false;
    url->port = static_cast<uint16_t>(port);
    objectStart = digits;
  }
  // The object keeps its leading '/'; a URL that ends at its server or port gets "/".
  url->object = objectStart < text.size() ? text.substr(objectStart) : "/";
  return true;
}

}  // namespace platform
