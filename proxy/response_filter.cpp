#include "proxy/response_filter.h"

#include <limits>

#include "http_server/http_message.h"
#include "support/string_util.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk size as strtol with base 16 reads it: blanks skipped, an optional
// sign and "0x", then hexadecimal digits up to the first other byte (so a
// chunk extension after ";" is ignored). Saturates instead of overflowing.
long long ChunkSize(const std::string& text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                               text[pos] == '\r' || text[pos] == '\v' || text[pos] == '\f')) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
      pos + 2 < text.size() && HexDigit(text[pos + 2]) >= 0) {
    pos += 2;
  }
  long long value = 0;
  for (; pos < text.size() && HexDigit(text[pos]) >= 0; ++pos) {
    if (value > (std::numeric_limits<long long>::max() >> 4)) {
      value = std::numeric_limits<long long>::max();
    } else {
      value = value * 16 + HexDigit(text[pos]);
    }
  }
  return negative ? -value : value;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

bool DecodeChunkedBody(std::string& head, std::string& response, size_t headLength,
                       uint32_t bodyLength, std::string* decoded) {
  if (headLength > response.size()) return false;
  if (!EqualsNoCase(GetHeaderValue(head, "Transfer-Encoding", ""), "chunked")) return false;
  std::string out;
  out.reserve(bodyLength);
  size_t pos = headLength;
  while (pos < response.size()) {
    const size_t lineEnd = response.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    const long long size = ChunkSize(response, pos);
    if (size <= 0) break;  // the last chunk, or a size that is no size
    const size_t dataStart = lineEnd + 2;
    const size_t available = response.size() - dataStart;
    const size_t take =
        static_cast<unsigned long long>(size) < available ? static_cast<size_t>(size) : available;
    out.append(response, dataStart, take);
    if (take < static_cast<unsigned long long>(size)) break;  // the body ended inside the chunk
    pos = dataStart + take + 2;
  }
  response.replace(headLength, std::string::npos, out);
  RemoveHeader(head, "Transfer-Encoding");
  *decoded = std::move(out);
  return true;
}

uint32_t InjectScript(std::string& head, std::string& response, size_t headLength,
                      uint32_t bodyLength, const std::string& script) {
  // Only the body is searched: a tag standing in the header block must not
  // put the script into the header.
  const size_t tag = response.rfind("</html>");
  if (tag == std::string::npos || tag < headLength) return 0;
  response.insert(tag, script);
  const uint32_t inserted = static_cast<uint32_t>(script.size());
  SetHeader(head, "Content-Length", UIntToString(bodyLength + inserted), /*bAdd=*/true);
  return inserted;
}

void FilterPage(std::string& head, std::string& response, size_t headLength, uint32_t& bodyLength,
                const std::string& script) {
  std::string decoded;
  const bool wasChunked = DecodeChunkedBody(head, response, headLength, bodyLength, &decoded);
  if (wasChunked) bodyLength = static_cast<uint32_t>(decoded.size());
  if (InjectScript(head, response, headLength, bodyLength, script) == 0 && wasChunked) {
    SetHeader(head, "Content-Length", UIntToString(bodyLength), /*bAdd=*/true);
  }
}
