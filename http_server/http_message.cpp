#include "http_server/http_message.h"

#include <algorithm>
#include <array>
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
    const size_t end = m_strBuffer.find(kHeadEnd, m_nScanned);
    if (end == std::string::npos) {
      // The last three bytes may begin the blank line that ends the head.
      m_nScanned = m_strBuffer.size() - std::min<size_t>(m_strBuffer.size(), 3);
      break;
    }
    m_nScanned = 0;
    std::string head = m_strBuffer.substr(0, end + 4);
    m_strBuffer.erase(0, end + 4);
    // A negative length becomes a huge count: the rest of the stream is body.
    m_nBodyLeft = static_cast<uint32_t>(GetContentLengthAnyCase(head));
    pieces.push_back({HTTP_PIECE_HEAD, std::move(head)});
  }
  return static_cast<int>(pieces.size());
}

namespace {

// What each byte may be in a head, looked up once per byte: every head the
// proxy decides or forwards is read here, so the reading costs little more
// than a pass over its bytes.
enum : uint8_t {
  kTokenByte = 1,   // tchar of RFC 9110 5.6.2: a method or a header name
  kTargetByte = 2,  // a request target: visible ASCII or above, but "#"
  kValueByte = 4,   // a field value: a blank, a tab, anything visible or above
};

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    if (c > 0x20 && c != 0x7F) bits |= kValueByte;
    // A fragment is never sent; one that is could be read as part of the
    // path by one reader and dropped by another.
    if (c > 0x20 && c != 0x7F && c != '#') bits |= kTargetByte;
    if (c == ' ' || c == '\t') bits |= kValueByte;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      bits |= kTokenByte;
    }
    for (const char t : std::string_view("!#$%&'*+-.^_`|~")) {
      if (c == t) bits |= kTokenByte;
    }
    classes[static_cast<size_t>(c)] = bits;
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

// Whether every byte of `text` is of `byteClass` (an empty text is).
bool AllOfClass(std::string_view text, uint8_t byteClass) {
  for (const char c : text) {
    if ((kByteClasses[static_cast<unsigned char>(c)] & byteClass) == 0) return false;
  }
  return true;
}

bool IsToken(std::string_view text) {
  return !text.empty() && AllOfClass(text, kTokenByte);
}

bool IsTargetText(std::string_view text) {
  return !text.empty() && AllOfClass(text, kTargetByte);
}

// A field value may hold blanks, tabs and any byte but a control byte.
bool IsFieldValue(std::string_view text) {
  return AllOfClass(text, kValueByte);
}

// "scheme://authority[path-abempty][?query]" with the scheme http or https
// in any case. The path and query become the origin-form target.
bool ReadAbsoluteTarget(std::string_view target, CRequestReading* reading) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, colon);
  if (EqualsNoCase(scheme, "https")) {
    reading->m_bHttps = true;
  } else if (!EqualsNoCase(scheme, "http")) {
    return false;
  }
  if (target.compare(colon, 3, "://") != 0) return false;
  const size_t start = colon + 3;
  size_t end = start;
  while (end < target.size() && target[end] != '/' && target[end] != '?') ++end;
  const std::string_view authority = target.substr(start, end - start);
  // User info would make the server be what follows its "@", which a reader
  // of the first bytes takes for the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  reading->m_bAbsoluteForm = true;
  reading->m_strAuthority.assign(authority);
  reading->m_strTarget.assign(target.substr(end));
  if (reading->m_strTarget.empty() || reading->m_strTarget[0] == '?') {
    reading->m_strTarget.insert(0, 1, '/');
  }
  return true;
}

bool ReadRequestLine(std::string_view line, CRequestReading* reading) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || !IsTargetText(target) || version.size() != 8 ||
      version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return false;
  }
  if (method == "CONNECT") {
    reading->m_strAuthority.assign(target);
    reading->m_strTarget.assign(target);
    return true;
  }
  if (target[0] == '/') {
    reading->m_strTarget.assign(target);
    return true;
  }
  if (target == "*") {
    reading->m_strTarget.assign(target);
    return method == "OPTIONS";
  }
  return ReadAbsoluteTarget(target, reading);
}

}  // namespace

int ReadRequestHead(std::string_view head, CRequestReading* reading) {
  *reading = CRequestReading();
  int& error = reading->m_nError;
  // Lines end in CR LF. A bare LF, a CR alone or a NUL inside a line is
  // refused by the checks of each line's bytes (none of them is a token,
  // target or value byte): a reader that also ends lines at a bare LF would
  // see other lines than we do.
  const size_t lineEnd = head.find(kCrLf);
  if (lineEnd == std::string_view::npos || !ReadRequestLine(head.substr(0, lineEnd), reading)) {
    return error = 400;
  }
  std::string_view length;  // the first Content-Length value; empty before one
  bool chunked = false;
  size_t start = lineEnd + 2;
  while (start < head.size()) {
    const size_t end = std::min(head.find(kCrLf, start), head.size());
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;  // the blank line that ends the head
    const size_t colon = line.find(':');
    // A folded line (obs-fold) or one without a colon, a blank before the
    // colon or an empty name: origins disagree on all of them.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return error = 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimView(line.substr(colon + 1));
    if (!IsFieldValue(value)) return error = 400;
    if (EqualsNoCase(name, "Host")) {
      if (reading->m_bHasHost) return error = 400;
      reading->m_bHasHost = true;
      reading->m_strHostValue.assign(value);
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (EqualsNoCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 10 ||
          value.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoll(std::string(value)) > 0x7FFFFFFFLL) {
        return error = 400;
      }
      if (!length.empty() && value != length) return error = 400;
      length = value;
    }
  }
  if (chunked) return error = 501;
  if (!length.empty())
    reading->m_nContentLength = static_cast<uint32_t>(std::stoll(std::string(length)));
  if (!reading->m_bAbsoluteForm && reading->m_strAuthority.empty()) {
    reading->m_strAuthority = reading->m_strHostValue;
  }
  return 0;
}

namespace {

// The next header line at or after `from` (the CR LF before a line) named
// `name` in any case: its start, with *colon and *end at its colon and its
// end; npos when there is none.
size_t NextHeaderLine(std::string_view head, std::string_view name, size_t from, size_t* colon,
                      size_t* end) {
  size_t start = from;
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    *end = std::min(head.find(kCrLf, start), head.size());
    *colon = head.find(':', start);
    if (*colon < *end && EqualsNoCase(head.substr(start, *colon - start), name)) return start;
    start = *end;
  }
  return std::string_view::npos;
}

}  // namespace

int GetContentLengthAnyCase(std::string_view head) {
  size_t colon = 0, end = 0;
  const size_t line = NextHeaderLine(head, "Content-Length", head.find(kCrLf), &colon, &end);
  if (line == std::string_view::npos) return 0;
  return StringToInt(std::string(TrimView(head.substr(colon + 1, end - colon - 1))));
}

std::string GetHeaderValueAnyCase(std::string_view head, std::string_view name,
                                  const std::string& defaultValue) {
  size_t colon = 0, end = 0;
  const size_t line = NextHeaderLine(head, name, head.find(kCrLf), &colon, &end);
  if (line == std::string_view::npos) return defaultValue;
  return std::string(TrimView(head.substr(colon + 1, end - colon - 1)));
}

void SpellHeaderName(std::string& head, std::string_view name) {
  size_t colon = 0, end = 0;
  for (size_t line = NextHeaderLine(head, name, head.find(kCrLf), &colon, &end);
       line != std::string_view::npos; line = NextHeaderLine(head, name, end, &colon, &end)) {
    head.replace(line, name.size(), name);
  }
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
