/*
 * Writes a parsed request out for the origin server. SerializeRequest gives either the received
 * head, lightly patched, or a head rebuilt from the method, the path, BuildQueryString's
 * parameters and the header map. HeadForOrigin and PrepareForOrigin put the target into origin
 * form and make Host agree with the decided authority, as HostNeedsAuthority judges it.
 * PrepareForOrigin patches the head, the path and the Host entry together, so either form
 * SerializeRequest writes afterwards names the same server.
 */
#include "proxy/request_serialize.h"

#include <algorithm>

#include "proxy/authority.h"
#include "support/string_util.h"

namespace {

// Only `a` is lowercased, so `b` must already be lower case to match.
bool EqualsNoCase(const std::string& a, const char* b) {
  return ToLowerAscii(a) == b;
}

// Whether the Host the client wrote must give way to `authority`.
bool HostNeedsAuthority(const CRequestReading& reading, const std::string& authority) {
  // An empty Host names no server: the origin would pick one of its own.
  if (!reading.m_bHasHost || reading.m_strHostValue.empty()) return true;
  // An origin-form target names no server of its own, so a nonempty Host stands.
  if (!reading.m_bAbsoluteForm) return false;
  // Browsers write the same text in both: no need to compare keys then.
  if (reading.m_strHostValue.size() == authority.size() &&
      ToLowerAscii(reading.m_strHostValue) == ToLowerAscii(authority)) {
    return false;
  }
  // Ports are compared after defaulting. Host "a.b" against "a.b:8080" gives 80 and 8080, so Host
  // is replaced. With https, "a.b:443" against "a.b" gives 443 twice, so Host stays.
  const uint16_t defaultPort = reading.m_bHttps ? 443 : 80;
  std::string hostKey, targetKey;
  uint16_t hostPort = 0, targetPort = 0;
  SplitHostValue(reading.m_strHostValue, &hostKey, &hostPort, defaultPort);
  SplitHostValue(authority, &targetKey, &targetPort, defaultPort);
  return hostKey != targetKey || hostPort != targetPort;
}

}  // namespace

// Names absent from `params` are skipped. A NUL inside a value separates repeated values: 1, NUL,
// 2 splits into two pieces and gives "k=1&k=2".
std::string BuildQueryString(const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& names) {
  std::vector<std::string> items;
  for (const std::string& name : names) {
    const auto it = params.find(name);
    if (it == params.end()) continue;
    const std::string& value = it->second;
    // One-byte values skip the split. A lone NUL would split into two empty pieces and give
    // "name=&name=" instead of "name=".
    if (value.size() > 1) {
      std::vector<std::string> pieces;
      if (SplitString(value, std::string(1, '\0'), &pieces) < 2) {
        items.push_back(name + "=" + value);
      } else {
        for (std::string& piece : pieces) piece = name + "=" + piece;
        items.push_back(JoinStrings(pieces, "&"));
      }
    } else if (value.size() == 1 && value[0] == '\0') {
      items.push_back(name + "=");
    } else if (value.empty()) {
      items.push_back(name);
    } else {
      items.push_back(name + "=" + value);
    }
  }
  return JoinStrings(items, "&");
}

void SerializeRequest(const CHttpRequest& request, std::string& text, bool raw) {
  if (raw) {
    text = request.m_strHead;
    const size_t proxy = text.find("\r\nProxy-Connection: ");
    if (proxy != std::string::npos) text.replace(proxy, 20, "\r\nConnection: ");
    // Only the request target holds the URL: cut anywhere else, a header
    // such as Referer would lose its host.
    const size_t lineEnd = std::min(text.find("\r\n"), text.size());
    const size_t scheme = text.find(" http://");
    if (scheme < lineEnd) {
      const size_t slash = text.find('/', scheme + 8);
      if (slash < lineEnd) text.erase(scheme + 1, slash - scheme - 1);
    }
    text += request.m_strBody;
    return;
  }
  // The rebuilt line always says HTTP/1.0. Each listed header name gets the one value the map
  // holds for it, so a repeated name repeats that value.
  std::string line = request.m_strMethod + " " + request.m_strPath;
  const std::string query = BuildQueryString(request.m_mapParams, request.m_vecParamNames);
  if (!query.empty()) line += "?" + query;
  line += " HTTP/1.0";
  std::vector<std::string> lines{line};
  for (const std::string& name : request.m_vecHeaderNames) {
    const auto it = request.m_mapHeaders.find(name);
    if (it != request.m_mapHeaders.end()) lines.push_back(name + ": " + it->second);
  }
  text = JoinStrings(lines, "\r\n") + "\r\n\r\n";
  if (!request.m_strBody.empty()) text += request.m_strBody;
}

std::string HeadForOrigin(const std::string& head, const CRequestReading& reading,
                          const std::string& authority) {
  std::string out;
  out.reserve(head.size() + authority.size() + 8);
  const size_t lineEnd = head.find("\r\n");
  if (reading.m_bAbsoluteForm) {
    // method SP target SP version, the target now in origin form.
    const size_t first = head.find(' ');
    const size_t second = head.find(' ', first + 1);
    out.append(head, 0, first + 1);
    out += reading.m_strTarget;
    out.append(head, second, lineEnd - second);
  } else {
    out.append(head, 0, lineEnd);
  }
  const bool setHost = HostNeedsAuthority(reading, authority);
  bool renamed = false;
  size_t start = lineEnd + 2;
  while (start < head.size()) {
    const size_t end = head.find("\r\n", start);
    if (end == start || end == std::string::npos) break;  // the blank line
    const size_t colon = head.find(':', start);
    out += "\r\n";
    // `colon < end` keeps a later line's colon from counting for this one. The client's spelling
    // of the name is kept, and only the value becomes `authority`.
    if (setHost && colon < end && EqualsNoCase(head.substr(start, colon - start), "host")) {
      out.append(head, start, colon - start);
      out += ": " + authority;
    } else if (!renamed && head.compare(start, 18, "Proxy-Connection: ") == 0) {
      // What the browser said of its connection to the proxy now speaks of
      // the one to the origin.
      out += "Connection: ";
      out.append(head, start + 18, end - start - 18);
      renamed = true;
    } else {
      out.append(head, start, end - start);
    }
    start = end + 2;
  }
  // A Host line, even an empty one, was handled in the loop; a head without any gets one at its
  // end.
  if (!reading.m_bHasHost) out += "\r\nHost: " + authority;
  out += "\r\n\r\n";
  return out;
}

void PrepareForOrigin(CHttpRequest& request, const CRequestReading& reading,
                      const std::string& authority) {
  if (HostNeedsAuthority(reading, authority)) {
    const auto named =
        std::find_if(request.m_vecHeaderNames.begin(), request.m_vecHeaderNames.end(),
                     [](const std::string& name) { return EqualsNoCase(name, "host"); });
    if (named == request.m_vecHeaderNames.end()) {
      request.m_vecHeaderNames.push_back("Host");
      request.m_mapHeaders["Host"] = authority;
    } else {
      request.m_mapHeaders[*named] = authority;
    }
  }
  request.m_strHead = HeadForOrigin(request.m_strHead, reading, authority);
  request.m_strPath = reading.Path();
}
