#include "config/host_key.h"

#include <cstdint>
#include <string_view>

#include "platform/idna.h"
#include "platform/net.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

// Any number above this is too big for every part of an address; reading
// stops growing there, so a thousand digits can't overflow.
constexpr uint64_t kTooBig = uint64_t{1} << 32;

// One number of an IPv4 host: "0x" or "0X" then hex digits (none is 0), a
// leading "0" then octal digits, or decimal digits. False for anything else,
// the empty text included.
bool ParseIpv4Number(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  uint64_t result = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= radix) return false;
    result = result >= kTooBig ? kTooBig : result * radix + digit;
  }
  *value = result;
  return true;
}

// The last label of `host` (the one before a final "." when there is one) is
// a number as ParseIpv4Number reads it, or all decimal digits (such as "08",
// which reads as no number): the host is meant as an IPv4 address.
bool EndsInNumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    if (host.size() == 1) return false;
    host.remove_suffix(1);
  }
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // Every number starts with a digit; most names end in a label that doesn't.
  if (last.empty() || last[0] < '0' || last[0] > '9') return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  uint64_t unused;
  return ParseIpv4Number(last, &unused);
}

// `host` as an IPv4 address: one to four numbers separated by "." (one final
// "." allowed), each but the last at most 255, the last filling the bytes
// the others left.
bool ParseIpv4Host(std::string_view host, uint32_t* address) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4 || !ParseIpv4Number(part, &numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint64_t result = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
    result |= numbers[i] << (8 * (3 - i));
  }
  const uint64_t last = numbers[count - 1];
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return false;
  *address = static_cast<uint32_t>(result | last);
  return true;
}

std::string DottedText(uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFF);
  }
  return text;
}

// The shortest text of an IPv6 address: groups in lower-case hex without
// leading zeros, the longest run of two or more zero groups (the first of
// equal ones) written "::". Never the dotted tail some system formatters use
// for a few ranges, so one address has one text.
std::string Ipv6Text(const uint8_t bytes[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int bestStart = -1;
  int bestLength = 1;  // a single zero group is written "0"
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (groups[i] >> shift) & 0xF;
      if (nibble != 0 || digits || shift == 0) {
        text += kHex[nibble];
        digits = true;
      }
    }
  }
  return text;
}

// `key` (lower-case, holding ":") as an IPv6 address, or as it is.
std::string Ipv6Key(const std::string& key) {
  platform::IpAddress address;
  if (!platform::ParseIpAddress(key, &address) || !address.m_bIPv6) return key;
  const uint8_t* b = address.m_bytes;
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) {
    return DottedText((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
                      b[15]);
  }
  return Ipv6Text(b);
}

// What a name holds that sends it another way than a plain name's, found in
// one pass without branches: every request's host goes through it.
enum : uint8_t { kHigh = 1, kColon = 2, kNul = 4 };

constexpr struct ByteKinds {
  uint8_t of[256] = {};
  constexpr ByteKinds() {
    for (int byte = 0x80; byte < 256; ++byte) of[byte] = kHigh;
    of[static_cast<unsigned char>(':')] = kColon;
    of[0] = kNul;
  }
} kKinds;

uint8_t Holds(const std::string& name) {
  uint8_t holds = 0;
  for (const char c : name) holds |= kKinds.of[static_cast<unsigned char>(c)];
  return holds;
}

// True when `name` holds a byte no host name may hold: a control byte, a
// blank, or one that ends or splits an authority. The A-label of a name can:
// U+2100 maps to "a/c", and a byte the code page has no character for becomes
// "?". Such a name is no valid international name.
bool HoldsNoHostByte(const std::string& name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return name.find_first_of("#%/:<>?@[\\]^|") != std::string::npos;
}

}  // namespace

std::string CanonicalHostKey(const std::string& host, EHostText encoding) {
  std::string key = ToLowerAscii(host);
  uint8_t holds = Holds(key);
  // The resolver reads a name up to a NUL byte: so must the key, or
  // "black.example\0x" would reach black.example past its entry.
  if ((holds & kNul) != 0) {
    key.resize(key.find('\0'));
    holds = Holds(key);
  }
  if (!key.empty() && key.back() == '.') key.pop_back();
  if ((holds & kHigh) != 0) {
    std::string aLabel;
    if (!platform::HostToALabel(encoding == EHT_ANSI ? AnsiToUtf8(key) : key, &aLabel) ||
        HoldsNoHostByte(aLabel)) {
      return key;
    }
    // The mapping may have made a final "." (from an ideographic full
    // stop) or digits (from full-width ones) of what was written; never a
    // ":", which HoldsNoHostByte refuses.
    key = std::move(aLabel);
    if (!key.empty() && key.back() == '.') key.pop_back();
  } else if ((holds & kColon) != 0) {
    return Ipv6Key(key);
  }
  uint32_t address;
  if (EndsInNumber(key) && ParseIpv4Host(key, &address)) return DottedText(address);
  return key;
}
