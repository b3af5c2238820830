#include "http_server/http_message.h"

#include <algorithm>
#include <string_view>

#include "support/string_util.h"

namespace {

const char kCrLf[] = "\r\n";
const char kHeadEnd[] = "\r\n\r\n";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// Query grammar: pieces separated by "&"; "name" alone has an empty value,
// "name=" has a value of one NUL byte, and a repeated name gets NUL + value
// appended to what it already holds.
void ParseQuery(CHttpRequest& request, const std::string& query) {
  std::vector<std::string> pieces;
  SplitString(query, "&", &pieces);
  for (const std::string& piece : pieces) {
    std::string name = piece;
    std::string value;
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
      if (value.empty()) value.assign(1, '\0');
    }
    auto [it, inserted] = request.m_mapParams.emplace(name, value);
    if (inserted) {
      request.m_vecParamNames.push_back(name);
    } else {
      it->second.push_back('\0');
      it->second += value;
    }
  }
}

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(name[i])) return false;
  }
  return true;
}

}  // namespace

void ParseRequestHead(CHttpRequest& request, const std::string& head) {
  request.m_strHead = head + kHeadEnd;

  std::string requestLine = head;
  std::string headerText;
  const size_t lineEnd = head.find(kCrLf);
  if (lineEnd != std::string::npos) {
    requestLine = head.substr(0, lineEnd);
    headerText = head.substr(lineEnd + 2);
  }

  std::vector<std::string> tokens;
  if (SplitString(requestLine, " ", &tokens) != 3) return;
  request.m_strMethod = tokens[0];
  request.m_strUri = tokens[1];

  const size_t question = request.m_strUri.find('?');
  if (question == std::string::npos) {
    request.m_strPath = request.m_strUri;
  } else {
    request.m_strPath = request.m_strUri.substr(0, question);
    ParseQuery(request, request.m_strUri.substr(question + 1));
  }

  std::vector<std::string> lines;
  SplitString(headerText, kCrLf, &lines);
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    request.m_mapHeaders[name] = TrimString(line.substr(colon + 1), " \t");
    request.m_vecHeaderNames.push_back(std::move(name));
  }

  // The lookup adds an empty "Host" entry when the request has none; callers
  // rely on the entry being there. Without a host name there is no prefix to
  // strip: "http://" alone would leave "server/p" behind.
  const std::string& host = request.m_mapHeaders["Host"];
  const std::string prefix = "http://" + host;
  if (!host.empty() && StartsWithNoCase(request.m_strPath, prefix)) {
    request.m_strPath.erase(0, prefix.size());
  }

  if (request.m_strPath.empty()) {
    request.m_strPath = "/";
  } else if (request.m_strPath[0] != '/') {
    // An absolute target for another host keeps its text and gains a trailing
    // slash, so the path still satisfies "begins or ends with /".
    request.m_strPath += '/';
  }
}

int CHttpSplitter::Split(const std::string& data, std::vector<CHttpPiece>& pieces) {
  pieces.clear();
  m_strBuffer += data;
  while (!m_strBuffer.empty()) {
    if (m_nBodyLeft != 0) {
      if (m_strBuffer.size() < m_nBodyLeft) {
        m_nBodyLeft -= static_cast<uint32_t>(m_strBuffer.size());
        pieces.push_back({HTTP_PIECE_BODY, std::move(m_strBuffer)});
        m_strBuffer.clear();
        break;
      }
      pieces.push_back({HTTP_PIECE_BODY, m_strBuffer.substr(0, m_nBodyLeft)});
      m_strBuffer.erase(0, m_nBodyLeft);
      m_nBodyLeft = 0;
      continue;
    }
    const size_t end = m_strBuffer.find(kHeadEnd);
    if (end == std::string::npos) break;
    std::string head = m_strBuffer.substr(0, end + 4);
    m_strBuffer.erase(0, end + 4);
    // A negative length becomes a huge count: the rest of the stream is body.
    m_nBodyLeft = static_cast<uint32_t>(GetContentLength(head));
    pieces.push_back({HTTP_PIECE_HEAD, std::move(head)});
  }
  return static_cast<int>(pieces.size());
}

int CheckRequestFraming(const std::string& head) {
  // Every request is checked: the lines are walked in place, and only the
  // two names that frame a body are looked at closely.
  std::string_view length;  // the first Content-Length value; empty before one
  const std::string_view text(head);
  size_t start = text.find(kCrLf);
  while (start != std::string_view::npos && start + 2 < text.size()) {
    start += 2;
    const size_t end = std::min(text.find(kCrLf, start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const char first = LowerAscii(line.empty() ? '\0' : line[0]);
    if (first != 't' && first != 'c') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimView(line.substr(0, colon));
    if (EqualsNoCase(name, "Transfer-Encoding")) return 501;
    if (!EqualsNoCase(name, "Content-Length")) continue;
    const std::string_view value = TrimView(line.substr(colon + 1));
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoll(std::string(value)) > 0x7FFFFFFFLL) {
      return 400;
    }
    if (!length.empty() && value != length) return 400;
    length = value;
  }
  return 0;
}

int GetContentLength(const std::string& head) {
  static const std::string kPrefix = "Content-Length: ";
  std::vector<std::string> lines;
  SplitString(head, kCrLf, &lines);
  for (const std::string& line : lines) {
    if (StartsWith(line, kPrefix)) return StringToInt(line.substr(kPrefix.size()));
  }
  return 0;
}

bool RenameHeader(std::string& head, const std::string& oldName, const std::string& newName) {
  const std::string oldPrefix = oldName + ": ";
  std::vector<std::string> lines;
  SplitString(head, kCrLf, &lines);
  size_t offset = 0;
  for (const std::string& line : lines) {
    if (StartsWith(line, oldPrefix)) {
      head.replace(offset, oldPrefix.size(), newName + ": ");
      return true;
    }
    offset += line.size() + 2;
  }
  return false;
}

bool RemoveHeader(std::string& head, const std::string& name) {
  const std::string prefix = name + ":";
  std::vector<std::string> lines;
  SplitString(head, kCrLf, &lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (StartsWith(lines[i], prefix)) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      head = JoinStrings(lines, kCrLf);
      return true;
    }
  }
  return false;
}

std::string GetHeaderValue(const std::string& head, const std::string& name,
                           const std::string& defaultValue) {
  const std::string prefix = name + ": ";
  std::vector<std::string> lines;
  SplitString(head, kCrLf, &lines);
  for (const std::string& line : lines) {
    if (StartsWith(line, prefix)) return TrimString(line.substr(prefix.size()), " \t");
  }
  return defaultValue;
}

void SetHeader(std::string& head, const std::string& name, const std::string& value, bool bAdd) {
  const std::string prefix = name + ":";
  std::vector<std::string> lines;
  SplitString(head, kCrLf, &lines);
  bool found = false;
  for (std::string& line : lines) {
    if (StartsWith(line, prefix)) {
      line.resize(prefix.size());
      line += ' ';
      line += value;
      found = true;
      break;
    }
  }
  if (!found && bAdd) {
    // A complete head splits into ..., "", "": the new line goes before that
    // final empty line. A shorter list gets the line at its front.
    const size_t at = lines.size() >= 2 ? lines.size() - 2 : 0;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), name + ": " + value);
  }
  head = JoinStrings(lines, kCrLf);
}

bool StripAbsoluteUrl(std::string& head, std::string* host) {
  const size_t scheme = head.find("http://");
  if (scheme == std::string::npos) return false;
  const size_t slash = head.find('/', scheme + 7);
  if (slash == std::string::npos) return false;
  if (host != nullptr) *host = head.substr(scheme + 7, slash - scheme - 7);
  head.erase(scheme, slash - scheme);
  return true;
}
