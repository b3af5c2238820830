#include "app/control_reply.h"

#include <string>
#include <string_view>

#include "http_server/http_message.h"
#include "platform/net.h"
#include "proxy/control_command.h"
#include "support/socket_util.h"
#include "support/string_util.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Elements that stand on lines of their own: their start and their end
// both end the line before.
bool IsBlockElement(const std::string& name) {
  // HtmlText lowers each name before this lookup, so "BR" and "H2" match these lowercase entries.
  static const char* const kBlocks[] = {
      "p",     "h1", "h2", "h3", "h4",    "h5",      "h6",  "br", "hr", "div",       "li",
      "title", "ul", "ol", "tr", "table", "address", "pre", "dt", "dd", "blockquote"};
  for (const char* block : kBlocks) {
    if (name == block) return true;
  }
  return false;
}

// The five entities a server's own pages use; any other "&" stays as it is.
void AppendDecoded(std::string_view text, std::string* out) {
  static const struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  size_t i = 0;
  while (i < text.size()) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& entry : kEntities) {
        // The output is never scanned again, so "&amp;lt;" gives "&lt;". substr stops at the end
        // of the text, so a trailing "&am" stays as written.
        if (text.substr(i, entry.entity.size()) == entry.entity) {
          out->push_back(entry.c);
          i += entry.entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out->push_back(text[i++]);
  }
}

// Lines of text: blanks folded, each line trimmed, empty lines dropped.
class CLines {
 public:
  void Text(std::string_view text) {
    std::string decoded;
    AppendDecoded(text, &decoded);
    for (char c : decoded) {
      if (IsSpace(c)) {
        // Blanks at the start of a line are dropped. Later ones only mark a pending blank, so "a
        // \t b" gives "a b" and blanks at the end of a line vanish.
        m_bBlank = !m_strLine.empty();
      } else {
        if (m_bBlank) m_strLine.push_back(' ');
        m_bBlank = false;
        m_strLine.push_back(c);
      }
    }
  }
  void Break() {
    if (!m_strLine.empty()) m_strText += m_strLine + "\n";
    m_strLine.clear();
    // Without this reset, a blank pending before the break would start the next line with a space.
    m_bBlank = false;
  }
  std::string Result() {
    Break();
    return m_strText;
  }

 private:
  std::string m_strText;
  std::string m_strLine;
  bool m_bBlank = false;  // white space seen since the line's last character
};

std::string HtmlText(std::string_view html) {
  CLines lines;
  size_t i = 0;
  while (i < html.size()) {
    const size_t open = html.find('<', i);
    lines.Text(html.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    if (html.compare(open, 4, "<!--") == 0) {
      const size_t end = html.find("-->", open + 4);
      // A comment with no end hides everything after it.
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t nameStart = open + 1;
    const bool closing = nameStart < html.size() && html[nameStart] == '/';
    if (closing) ++nameStart;
    size_t nameEnd = nameStart;
    while (nameEnd < html.size() && IsNameChar(html[nameEnd])) ++nameEnd;
    // '<!' and '<?' go on as tags with an empty name. Any other '<' that no letter or digit
    // follows is text.
    if (nameEnd == nameStart &&
        !(nameStart < html.size() && (html[nameStart] == '!' || html[nameStart] == '?'))) {
      // "<" before no name ("a < b") is text, as browsers take it.
      lines.Text("<");
      i = open + 1;
      continue;
    }
    const std::string name = ToLowerAscii(std::string(html.substr(nameStart, nameEnd - nameStart)));
    const size_t close = html.find('>', nameEnd);
    // A tag with no '>' swallows the rest, so "<p>kept<a href=" gives only "kept".
    i = close == std::string_view::npos ? html.size() : close + 1;
    // Opening and closing block tags both break. CLines drops the empty line, so "<p></p>" adds
    // nothing.
    if (IsBlockElement(name)) lines.Break();
    if (!closing && (name == "script" || name == "style")) {
      // Their content is code, never text to show.
      const std::string end = "</" + name;
      size_t at = i;
      for (;;) {
        // Each "</" found is lowered and compared by prefix, so "</STYLE >" ends a style element.
        at = html.find("</", at);
        if (at == std::string_view::npos ||
            ToLowerAscii(std::string(html.substr(at, end.size()))) == end)
          break;
        at += 2;
      }
      const size_t endClose = at == std::string_view::npos ? at : html.find('>', at);
      i = endClose == std::string_view::npos ? html.size() : endClose + 1;
    }
  }
  return lines.Result();
}

bool IsHtml(std::string_view head, std::string_view body) {
  const std::string type = ToLowerAscii(GetHeaderValueAnyCase(head, "Content-Type", std::string()));
  // This is a prefix match, so "text/html; charset=utf-8" counts. An empty value fails, and the
  // body decides.
  if (type.compare(0, 9, "text/html") == 0) return true;
  size_t first = 0;
  while (first < body.size() && IsSpace(body[first])) ++first;
  return first < body.size() && body[first] == '<';
}

}  // namespace

std::string ControlReplyText(const std::string& reply) {
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string();
  const std::string_view head(reply.data(), headEnd + 4);
  const std::string_view body = std::string_view(reply).substr(headEnd + 4);
  if (body.empty()) return std::string();
  if (IsHtml(head, body)) return HtmlText(body);
  std::string text(body);
  if (text.back() != '\n') text.push_back('\n');
  return text;
}

namespace {

// The connect to the proxy and the sending of the command.
constexpr uint32_t kControlTimeoutMs = 10000;

}  // namespace

ControlSend SendControlCommand(const std::string& word, const char* url, uint16_t port,
                               std::string* reply) {
  // Cleared first, so *reply never carries a previous call's data, even on kNoProxy.
  reply->clear();
  const CControlCommand* command = FindControlWord(word);
  SOCKET s = INVALID_SOCKET;
  // An unknown word is reported as kNoProxy, the same as a connect that does not return 1.
  if (command == nullptr ||
      ConnectWithTimeout(&s, "127.0.0.1", port, kControlTimeoutMs) != 1) {
    return ControlSend::kNoProxy;
  }
  SetRecvTimeout(s, command->m_nAnswerMs);
  SetSendTimeout(s, kControlTimeoutMs);
  const std::string host = ControlHostName(word);
  // The target is absolute, as sent to a proxy. A url of "x" adds "?x", and a null url adds no
  // query.
  const std::string target = "http://" + host + "/" + (url != nullptr ? "?" + std::string(url) : "");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // The proxy closes the connection after its answer (or without one); a
  // send or a receive that fails or runs out of time is no answer at all.
  bool ended = false;
  if (SendAll(s, request.data(), static_cast<int>(request.size()), 0) ==
      static_cast<int>(request.size())) {
    char buffer[8192];
    int n;
    while ((n = platform::Recv(s, buffer, sizeof(buffer), 0)) > 0) {
      reply->append(buffer, static_cast<size_t>(n));
    }
    // Zero from Recv is the proxy's close. A negative result leaves ended false, and any partial
    // data stays in *reply.
    ended = n == 0;
  }
  platform::CloseSocket(s);
  return ended ? ControlSend::kAnswered : ControlSend::kNoAnswer;
}
