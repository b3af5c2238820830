#include "proxy/product_page.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "proxy/control_command.h"
#include "proxy/request_decision.h"
#include "support/file_util.h"
#include "support/string_util.h"

namespace {

// A page is a small file of the installation: anything larger is no page,
// and is not read into memory.
constexpr uintmax_t kMaxPageBytes = 4 * 1024 * 1024;

struct CPageType {
  const char* m_pszExtension;  // lower case, with its dot
  const char* m_pszContentType;
  bool m_bTemplate;
};

// The kinds of file a page and its pictures and styles are made of; a file
// of any other kind in the folder is not served.
const CPageType kPageTypes[] = {
    {".html", "text/html; charset=utf-8", true},
    {".htm", "text/html; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", false},
    {".png", "image/png", false},
    {".gif", "image/gif", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".svg", "image/svg+xml", false},
    {".ico", "image/x-icon", false},
    {".webp", "image/webp", false},
    {".txt", "text/plain; charset=utf-8", false},
};

// Sent with every answer of the page host. The pages show text a child can
// choose (the URL): should an escape ever be missed, the policy still runs
// no script, loads nothing from elsewhere and sends no form.
const char kPageHeaders[] =
    "Cache-Control: no-store\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n";

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The file name a page path names: "/" and one name of IsNameByte bytes not
// starting with "."; empty for any other path. Nothing is decoded, so "%2e"
// and "%2f" are no way out of the folder.
std::string PageFileName(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path[1] == '.') return {};
  const std::string name = path.substr(1);
  for (const char c : name) {
    if (!IsNameByte(c)) return {};
  }
  return name;
}

const CPageType* FindPageType(const std::string& name) {
  const std::string lower = ToLowerAscii(name);
  for (const CPageType& type : kPageTypes) {
    const std::string extension = type.m_pszExtension;
    if (lower.size() > extension.size() &&
        lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0) {
      return &type;
    }
  }
  return nullptr;
}

std::string Reply(const std::string& status, const std::string& contentType,
                  const std::string& body, bool withBody, const std::string& extraHeaders = {}) {
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                      kPageHeaders + "\r\n";
  if (withBody) reply += body;
  return reply;
}

std::string NotFoundReply(bool withBody) {
  return Reply("404 Not Found", "text/plain; charset=utf-8", "There is no such page.\n", withBody);
}

// The value of the first header named `name` in any case; empty when none.
std::string HeaderValue(const CHttpRequest& request, const std::string& name) {
  const std::string lower = ToLowerAscii(name);
  for (const auto& [key, value] : request.m_mapHeaders) {
    if (ToLowerAscii(key) == lower) return value;
  }
  return {};
}

bool IsWebUrl(const std::string& url) {
  const std::string lower = ToLowerAscii(url.substr(0, 8));
  return lower.compare(0, 7, "http://") == 0 || lower.compare(0, 8, "https://") == 0;
}

// {{LIST}}: the list in the words a family reads, and the files it is made of.
std::string ListName(const std::string& word, const CProductPageContext& context) {
  std::string name, files;
  if (word == kBlockListHost) {
    name = "the list of blocked sites";
    files = context.m_strBlackHostFiles;
  } else if (word == kBlockListUrl) {
    name = "the list of blocked addresses";
    files = context.m_strBlackUrlFiles;
  } else {
    return {};
  }
  return files.empty() ? name : name + " (" + files + ")";
}

std::map<std::string, std::string> PageValues(const CHttpRequest& request,
                                              const CProductPageContext& context) {
  const size_t question = request.m_strUri.find('?');
  const CPageQuery query = ReadPageQuery(
      question == std::string::npos ? std::string_view()
                                    : std::string_view(request.m_strUri).substr(question + 1));
  std::map<std::string, std::string> values;
  values["URL"] = query.m_strUrl;
  values["LIST"] = ListName(query.m_strList, context);
  // The link is offered only where the proxy's tmp_white, which judges the
  // URL again on its own, would take it from a page.
  if (context.m_pLists && IsWebUrl(query.m_strUrl) &&
      !DangerLinkHost(query.m_strUrl, *context.m_pLists).empty()) {
    values["VISIT_URL"] = "http://" + ControlHostName("tmp_white") + "/?" + query.m_strUrl;
  }
  const std::string referer = HeaderValue(request, "Referer");
  if (IsWebUrl(referer) && ToLowerAscii(GetUrlHost(referer)).find(kPageHost) != 0) {
    values["BACK_URL"] = referer;
  }
  return values;
}

}  // namespace

std::string DecodeQueryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

CPageQuery ReadPageQuery(std::string_view query) {
  CPageQuery result;
  bool hasList = false, hasUrl = false;
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      if (!part.empty() && !hasUrl) {
        result.m_strUrl = DecodeQueryText(part);
        hasUrl = true;
      }
    } else if (part.substr(0, equals) == "list" && !hasList) {
      result.m_strList = DecodeQueryText(part.substr(equals + 1));
      hasList = true;
    }
    start = end + 1;
  }
  return result;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FillPageTemplate(std::string_view page,
                             const std::map<std::string, std::string>& values) {
  const auto valueOf = [&values](std::string_view name) -> const std::string* {
    const auto it = values.find(std::string(name));
    return it == values.end() ? nullptr : &it->second;
  };
  struct Section {
    std::string_view name;
    bool shown;  // this section and every one around it
  };
  std::vector<Section> open;
  const auto shown = [&open] { return open.empty() || open.back().shown; };
  std::string out;
  out.reserve(page.size());
  size_t pos = 0;
  while (pos < page.size()) {
    const size_t start = page.find("{{", pos);
    const size_t end = start == std::string_view::npos ? start : page.find("}}", start + 2);
    if (end == std::string_view::npos) {
      if (shown()) out.append(page.substr(pos));
      break;
    }
    if (shown()) out.append(page.substr(pos, start - pos));
    pos = end + 2;
    std::string_view tag = page.substr(start + 2, end - start - 2);
    const char kind = tag.empty() ? '\0' : tag[0];
    if (kind == '#' || kind == '^' || kind == '/') tag.remove_prefix(1);
    const std::string* value = valueOf(tag);
    const bool filled = value != nullptr && !value->empty();
    if (kind == '#' || kind == '^') {
      open.push_back({tag, shown() && filled == (kind == '#')});
    } else if (kind == '/') {
      // Closes the innermost section of that name and any left open in it.
      for (size_t i = open.size(); i > 0; --i) {
        if (open[i - 1].name == tag) {
          open.resize(i - 1);
          break;
        }
      }
    } else if (filled && shown()) {
      out += HtmlEscape(*value);
    }
  }
  return out;
}

std::string ProductPageReply(const CHttpRequest& request, const CProductPageContext& context) {
  const bool head = request.m_strMethod == "HEAD";
  if (!head && request.m_strMethod != "GET") {
    return Reply("405 Method Not Allowed", "text/plain; charset=utf-8",
                 "Only GET and HEAD are answered here.\n", /*withBody=*/true,
                 "Allow: GET, HEAD\r\n");
  }
  const std::string name = PageFileName(request.m_strPath);
  const CPageType* type = name.empty() ? nullptr : FindPageType(name);
  if (type == nullptr || context.m_strPagesDir.empty()) return NotFoundReply(!head);
  const std::string file = context.m_strPagesDir + name;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  std::string body;
  if (!platform::IsWorldReadableFile(file) || error || size > kMaxPageBytes ||
      !ReadFileToString(file, &body, "rb")) {
    return NotFoundReply(!head);
  }
  if (type->m_bTemplate) body = FillPageTemplate(body, PageValues(request, context));
  return Reply("200 OK", type->m_pszContentType, body, !head);
}
