// Host and URL keys of any bytes: no crash, every key is its own key, and
// keys have the shape the lookups rely on: addresses in the one text the
// system's parser gives them, paths without empty or dot segments, no
// escape decoded that would change where a path ends, and one key for a URL
// whether it came as a request or as a list entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/host_key.h"
#include "config/url_key.h"
#include "platform/net.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasUpperAscii(const std::string& text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void CheckHostKey(const std::string& host, EHostText encoding) {
  const std::string key = CanonicalHostKey(host, encoding);
  Check(!HasUpperAscii(key));
  Check(key.find('\0') == std::string::npos);
  // A name ending in two dots keeps one; every other key is a fixed point.
  if (key.empty() || key.back() != '.') Check(CanonicalHostKey(key, encoding) == key);
  platform::IpAddress address;
  if (platform::ParseIpAddress(key, &address)) {
    if (address.m_bIPv6) {
      bool mapped = address.m_bytes[10] == 0xFF && address.m_bytes[11] == 0xFF;
      for (int i = 0; i < 10; ++i) mapped = mapped && address.m_bytes[i] == 0;
      Check(!mapped);  // an IPv4-mapped address has its IPv4 key
    } else {
      Check(key == platform::IpAddressText(address));  // dotted decimal, four parts
    }
  }
  // Whatever the system's parser reads as an address (as the connection to
  // the origin does) has the key of that address. inet_addr also takes
  // trailing blanks and anything after them, which the resolver doesn't,
  // and gives no answer for the highest address.
  if (host.find_first_of(std::string(" \t\n\v\f\r\0", 7)) == std::string::npos) {
    const uint32_t system = platform::InetAddr(host);
    if (system != platform::kInaddrNone) Check(key == platform::InetNtoa(system));
  }
}

// The path part of a request key: no empty segment but a final one, no dot
// segment.
void CheckPath(const std::string& path) {
  size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = path.size();
    const std::string segment = path.substr(start, end - start);
    Check(segment != "." && segment != "..");
    Check(!segment.empty() || last);
    start = end + 1;
  }
}

void CheckUrlPath(const std::string& target) {
  const std::string key = CanonicalUrlPath(target);
  Check(!key.empty());
  Check(!HasUpperAscii(key));
  Check(CanonicalUrlPath(key) == key);
  Check(key.find('#') == std::string::npos);
  const size_t question = key.find('?');
  CheckPath(key.substr(0, question));
  // Every byte is visible ASCII, every "%" starts an escape in lower-case
  // hex, and only of a byte that is no visible character or would change
  // where the path or the query ends.
  for (size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    Check(byte > 0x20 && byte < 0x7F);
    if (byte != '%') continue;
    Check(i + 2 < key.size() && IsLowerHex(key[i + 1]) && IsLowerHex(key[i + 2]));
    const unsigned value = std::stoul(key.substr(i + 1, 2), nullptr, 16);
    Check(value <= 0x20 || value >= 0x7F || value == '%' || value == '?' || value == '#');
  }
  // No "?" is made from an escape: the query starts where the target's did.
  const std::string written = target.substr(0, target.find('#'));
  Check((question == std::string::npos) == (written.find('?') == std::string::npos));
}

void CheckEntry(const std::string& entry, EHostText encoding) {
  const std::string key = CanonicalUrlEntry(entry, encoding);
  Check(!HasUpperAscii(key));
  // Read as an entry again, a key is itself, but for two kinds of authority:
  // a host that ends in two dots keeps one, and port 80 (written only for
  // https to port 80) is the default of the "http://" every key starts with.
  const bool url = key.compare(0, 7, "http://") == 0;
  const size_t authorityEnd = url ? key.find_first_of("/?", 7) : std::string::npos;
  const std::string authority = url ? key.substr(7, authorityEnd - 7) : std::string();
  std::string host = authority.substr(0, authority.find(':'));
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    const bool address = close != std::string::npos &&
                         (close + 1 == authority.size() || authority[close + 1] == ':');
    host = address ? authority.substr(0, close + 1) : authority;
  }
  const bool port80 =
      authority.size() >= 3 && authority.compare(authority.size() - 3, 3, ":80") == 0;
  if (!url || ((host.empty() || host.back() != '.') && !port80)) {
    Check(CanonicalUrlEntry(key, encoding) == key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckHostKey(text, EHT_UTF8);
  CheckHostKey(text, EHT_ANSI);
  CheckUrlPath(text);
  CheckEntry(text, EHT_ANSI);
  CheckEntry(text, EHT_UTF8);
  // A path is one key as a request target and as (the rest of) an entry.
  if (!text.empty() && text[0] == '/') {
    Check(CanonicalUrlEntry(text, EHT_UTF8) == CanonicalUrlPath(text));
    Check(CanonicalUrlEntry("http://open.test" + text, EHT_UTF8) ==
          RequestUrlKey("open.test", 80, 80, text));
  }
  return 0;
}
