#include "proxy/request_serialize.h"

#include "support/string_util.h"

std::string BuildQueryString(const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& names) {
  std::vector<std::string> items;
  for (const std::string& name : names) {
    const auto it = params.find(name);
    if (it == params.end()) continue;
    const std::string& value = it->second;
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
    const size_t scheme = text.find("http://");
    if (scheme != std::string::npos) {
      const size_t slash = text.find('/', scheme + 7);
      if (slash != std::string::npos) text.erase(scheme, slash - scheme);
    }
    text += request.m_strBody;
    return;
  }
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
