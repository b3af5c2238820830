#include "config/url_key.h"

#include <string>

#include "platform/net.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char kHex[] = "0123456789abcdef";

char LowerByte(unsigned char byte) {
  return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
}

// Bytes that are written as their escape in a key: those no request line
// may hold as they are, and those whose escape means something else than
// the byte itself: "%3F" is a "?" inside a name, not the start of the query,
// "%23" no fragment, "%25" a "%" that starts no escape. Every other escape
// is the visible character it stands for, as origins read it: nginx decodes
// a path before it applies "/", "." and ".." to it ("/a%2F..%2Fb" is "/b"),
// and applications decode each query value.
bool KeepsEscape(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F || byte == '%' || byte == '?' || byte == '#';
}

void AppendEscape(unsigned char byte, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0xF]);
}

// What AppendPlain needs to know of a byte, looked up rather than worked
// out: every request target goes through it.
enum : uint8_t { kLetter = 1, kSpecial = 2, kSlashOrDot = 4 };

constexpr struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int byte = 0; byte < 256; ++byte) {
      if (byte <= 0x20 || byte >= 0x7F || byte == '%') of[byte] |= kSpecial;
      if (byte >= 'A' && byte <= 'Z') of[byte] |= kLetter;
      if (byte == '/' || byte == '.') of[byte] |= kSlashOrDot;
    }
  }
} kClasses;

// Appends `text` lower-cased when it holds no escape and no byte to
// escape, and (for a path) no empty and no dot segment nor any segment
// starting with "." (cheaper to look for): its form is then that copy. Most
// requests are such and take this one pass. False, `out` as it was,
// otherwise.
bool AppendPlain(std::string_view text, bool path, std::string* out) {
  const size_t start = out->size();
  out->resize(start + text.size());
  char* const dest = out->data() + start;
  const char* const source = text.data();
  // A path's first segment starts as if after a "/": a leading "." or an
  // empty first segment of a relative piece goes the long way too.
  bool afterSlash = path && (text.empty() || text[0] != '/');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(source[i]);
    const uint8_t cls = kClasses.of[byte];
    if ((cls & kSpecial) != 0 || (afterSlash && (cls & kSlashOrDot) != 0)) {
      out->resize(start);
      return false;
    }
    afterSlash = path && byte == '/';
    dest[i] = static_cast<char>((cls & kLetter) != 0 ? byte + 32 : byte);
  }
  return true;
}

// Appends `text` with its escapes and bytes in the form of a key (no path
// rules): lower case, escapes decoded unless KeepsEscape, a byte no request
// line holds as it is escaped, and a "%" that starts no escape written "%25".
void AppendNormalised(std::string_view text, std::string* out) {
  if (AppendPlain(text, /*path=*/false, out)) return;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
      if (low < 0) {
        AppendEscape('%', out);  // a "%" that starts no escape stands for itself
        continue;
      }
      const auto decoded = static_cast<unsigned char>(high * 16 + low);
      i += 2;
      if (KeepsEscape(decoded)) {
        AppendEscape(decoded, out);
      } else {
        out->push_back(LowerByte(decoded));
      }
    } else if (byte <= 0x20 || byte >= 0x7F) {
      AppendEscape(byte, out);
    } else {
      out->push_back(LowerByte(byte));
    }
  }
}

// Appends a path (the text before the query) in the form of a key: escapes
// decoded first, then empty segments dropped and dot segments applied. A
// path that starts with "/" never climbs above it; one that doesn't (a piece
// of a path in a list entry) loses the ".." that would.
void AppendPath(std::string_view path, std::string* out) {
  if (AppendPlain(path, /*path=*/true, out)) return;
  std::string decoded;
  decoded.reserve(path.size());
  AppendNormalised(path, &decoded);
  const bool rooted = !decoded.empty() && decoded[0] == '/';
  // Segments are appended each with its "/" after it; `base` is where the
  // first one goes, never removed.
  const size_t base = out->size() + (rooted ? 1 : 0);
  if (rooted) out->push_back('/');
  bool trailingSlash = false;
  size_t start = rooted ? 1 : 0;
  while (true) {
    size_t end = decoded.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (segment.empty() || segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      if (out->size() > base) {
        const size_t previous = out->rfind('/', out->size() - 2);
        out->resize(previous == std::string::npos || previous < base ? base : previous + 1);
      }
      trailingSlash = last;
    } else {
      out->append(segment);
      out->push_back('/');
      trailingSlash = false;
    }
    if (last) break;
    start = end + 1;
  }
  if (!trailingSlash && out->size() > base) out->pop_back();
}

// Appends the path and query of `text` in the form of a key; `emptyPath` is
// what an empty path becomes.
void AppendPathAndQuery(std::string_view text, std::string_view emptyPath, std::string* out) {
  text = text.substr(0, text.find('#'));
  const size_t question = text.find('?');
  const size_t start = out->size();
  AppendPath(text.substr(0, question), out);
  if (out->size() == start) out->append(emptyPath);
  if (question != std::string_view::npos) {
    out->push_back('?');
    AppendNormalised(text.substr(question + 1), out);
  }
}

std::string PathAndQueryForm(std::string_view text, std::string_view emptyPath) {
  std::string key;
  key.reserve(text.size() + 1);
  AppendPathAndQuery(text, emptyPath, &key);
  return key;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerByte(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// `text` of a list file as the UTF-8 that browsers escape.
std::string AsUtf8(std::string_view text, EHostText encoding) {
  std::string bytes(text);
  if (encoding == EHT_UTF8) return bytes;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return AnsiToUtf8(bytes);
  }
  return bytes;
}

// Appends the host of a key as a URL writes it: an IPv6 address in
// brackets (a key that kept its brackets, being no address, keeps them once).
void AppendUrlHost(const std::string& hostKey, std::string* out) {
  const bool ipv6 = hostKey.find(':') != std::string::npos && hostKey[0] != '[';
  if (ipv6) out->push_back('[');
  out->append(hostKey);
  if (ipv6) out->push_back(']');
}

// ":" + the port of an entry's authority, in the decimal that request keys
// use; empty for no port, an empty one and the scheme's default.
std::string PortPart(std::string_view portText, uint16_t defaultPort) {
  if (portText.empty()) return {};
  if (portText.find_first_not_of("0123456789") != std::string_view::npos) {
    return ":" + ToLowerAscii(std::string(portText));  // names no port: matches no key
  }
  const size_t first = portText.find_first_not_of('0');
  const std::string_view digits =
      first == std::string_view::npos ? std::string_view("0") : portText.substr(first);
  // More than five digits is no port either; kept as written, without zeros.
  if (digits.size() <= 5 && std::stoul(std::string(digits)) == defaultPort) return {};
  return ":" + std::string(digits);
}

}  // namespace

std::string CanonicalUrlPath(std::string_view pathAndQuery) {
  return PathAndQueryForm(pathAndQuery, "/");
}

std::string RequestUrlKey(const std::string& hostKey, uint16_t port, uint16_t defaultPort,
                          std::string_view pathAndQuery) {
  std::string key;
  key.reserve(16 + hostKey.size() + pathAndQuery.size());
  key.append("http://");
  AppendUrlHost(hostKey, &key);
  if (port != defaultPort) key.append(":").append(std::to_string(port));
  // A target that is no path ("*", or invalid) must not run on into the
  // host: it is read as if it began with "/".
  if (pathAndQuery.empty() || pathAndQuery[0] != '/') key.push_back('/');
  AppendPathAndQuery(pathAndQuery, "", &key);
  return key;
}

std::string CanonicalUrlEntry(const std::string& entry, EHostText encoding) {
  std::string_view text(entry);
  text = text.substr(0, text.find('#'));
  uint16_t defaultPort = 0;
  if (StartsWithNoCase(text, "http://")) {
    defaultPort = 80;
    text.remove_prefix(7);
  } else if (StartsWithNoCase(text, "https://")) {
    defaultPort = 443;
    text.remove_prefix(8);
  } else {
    return PathAndQueryForm(AsUtf8(text, encoding), "");
  }
  const size_t authorityEnd = text.find_first_of("/?");
  std::string_view authority = text.substr(0, authorityEnd);
  const std::string_view rest =
      authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string key = "http://";
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    platform::IpAddress address;
    if (close == std::string_view::npos ||
        (close + 1 < authority.size() && authority[close + 1] != ':') ||
        !platform::ParseIpAddress(std::string(authority.substr(1, close - 1)), &address) ||
        !address.m_bIPv6) {
      // Only an IPv6 address goes in brackets: this names no host a request
      // can, and is kept as written.
      key += ToLowerAscii(std::string(authority));
    } else {
      AppendUrlHost(CanonicalHostKey(std::string(authority.substr(1, close - 1)), encoding), &key);
      if (close + 1 < authority.size()) portText = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    AppendUrlHost(CanonicalHostKey(std::string(authority.substr(0, colon)), encoding), &key);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  key += PortPart(portText, defaultPort);
  // Nothing after the authority: the entry also matches longer host names
  // and any port, as the piece of text it is.
  if (!rest.empty()) key += CanonicalUrlPath(AsUtf8(rest, encoding));
  return key;
}
