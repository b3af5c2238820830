#include "tls/client_hello.h"

#include <cstdint>

namespace tls {

namespace {

// Record layer (RFC 8446 5.1, RFC 5246 6.2.1): type(1) version(2) length(2).
constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 16384;
// Handshake layer: msg_type(1) length(3).
constexpr uint8_t kClientHelloType = 1;
constexpr size_t kHandshakeHeader = 4;
// A hello that can't fit one full record could never be completed within
// kMaxClientHelloBytes (every further record costs its own header), so it is
// refused at once instead of kept waiting for.
constexpr size_t kMaxHelloMessage = kMaxRecordPayload;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;

// A bounds-checked cursor over bytes; every read fails once past the end and
// stays failed, so a parse checks ok() once at the end of a block.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

  bool ok() const { return m_ok; }
  bool empty() const { return m_pos == m_bytes.size(); }

  uint32_t Number(size_t width) {
    if (!Has(width)) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value = value << 8 | static_cast<uint8_t>(m_bytes[m_pos + i]);
    m_pos += width;
    return value;
  }
  std::string_view Bytes(size_t count) {
    if (!Has(count)) return {};
    const std::string_view out = m_bytes.substr(m_pos, count);
    m_pos += count;
    return out;
  }
  // A vector with a length prefix of `width` bytes.
  std::string_view Vector(size_t width) { return Bytes(Number(width)); }

 private:
  bool Has(size_t count) {
    if (!m_ok || m_bytes.size() - m_pos < count) m_ok = false;
    return m_ok;
  }

  std::string_view m_bytes;
  size_t m_pos = 0;
  bool m_ok = true;
};

// The server_name extension's body (RFC 6066 3): ServerNameList<1..2^16-1>
// of name_type(1) and HostName<1..2^16-1>. Only host_name is defined; the
// first one counts. False when malformed.
bool ReadServerName(std::string_view body, std::string* serverName) {
  Reader ext(body);
  Reader list(ext.Vector(2));
  if (!ext.ok() || !ext.empty() || list.empty()) return false;
  bool found = false;
  while (!list.empty()) {
    const uint32_t type = list.Number(1);
    const std::string_view name = list.Vector(2);
    if (!list.ok() || name.empty()) return false;
    if (type != kHostNameType || found) continue;
    // The name is compared with list keys and written into pages: a NUL, a
    // blank or a control byte in it would make it mean something else there.
    for (const char c : name) {
      if (c < 0x21 || c > 0x7E) return false;
    }
    serverName->assign(name);
    found = true;
  }
  return true;
}

// The ClientHello body (RFC 8446 4.1.2, RFC 5246 7.4.1.2). False when any
// length runs past its container or the extensions don't fill the rest.
bool ReadHelloBody(std::string_view body, std::string* serverName) {
  Reader hello(body);
  hello.Number(2);  // legacy_version
  hello.Bytes(32);  // random
  const std::string_view sessionId = hello.Vector(1);
  const std::string_view suites = hello.Vector(2);
  const std::string_view compression = hello.Vector(1);
  if (!hello.ok() || sessionId.size() > 32 || suites.empty() || suites.size() % 2 != 0 ||
      compression.empty()) {
    return false;
  }
  if (hello.empty()) return true;  // a hello without extensions (TLS 1.0-1.2)
  Reader extensions(hello.Vector(2));
  if (!hello.ok() || !hello.empty()) return false;
  bool seenServerName = false;
  while (!extensions.empty()) {
    const uint32_t type = extensions.Number(2);
    const std::string_view data = extensions.Vector(2);
    if (!extensions.ok()) return false;
    if (type != kServerNameExtension) continue;
    // Each extension may appear once; a second server name could be read
    // differently by the origin than by us.
    if (seenServerName || !ReadServerName(data, serverName)) return false;
    seenServerName = true;
  }
  return true;
}

}  // namespace

EClientHello ReadClientHello(std::string_view data, std::string* serverName) {
  serverName->clear();
  // The handshake bytes of the records read so far, joined.
  std::string message;
  size_t pos = 0;
  while (true) {
    const std::string_view rest = data.substr(pos);
    // Judge each header byte as soon as it is there, so that a plain request
    // is passed on after its first byte, not after five.
    if (rest.size() >= 1 && static_cast<uint8_t>(rest[0]) != kHandshakeRecord) return ECH_NOT_TLS;
    // Record versions: 3.0 (SSL 3, still sent by some clients in the first
    // record) up to 3.4; never anything else.
    if (rest.size() >= 2 && rest[1] != 3) return ECH_NOT_TLS;
    if (rest.size() >= 3 && static_cast<uint8_t>(rest[2]) > 4) return ECH_NOT_TLS;
    if (rest.size() < kRecordHeader) return ECH_NEED_MORE;
    const size_t length = static_cast<uint8_t>(rest[3]) << 8 | static_cast<uint8_t>(rest[4]);
    // Empty handshake records are forbidden; longer ones than 2^14 too.
    if (length == 0 || length > kMaxRecordPayload) return ECH_NOT_TLS;
    const std::string_view payload = rest.substr(kRecordHeader, length);
    message.append(payload);
    pos += kRecordHeader + payload.size();

    if (message.size() >= 1 && static_cast<uint8_t>(message[0]) != kClientHelloType) {
      return ECH_NOT_TLS;
    }
    if (message.size() >= kHandshakeHeader) {
      const size_t bodyLength = static_cast<uint8_t>(message[1]) << 16 |
                                static_cast<uint8_t>(message[2]) << 8 |
                                static_cast<uint8_t>(message[3]);
      if (kHandshakeHeader + bodyLength > kMaxHelloMessage) return ECH_NOT_TLS;
      if (message.size() >= kHandshakeHeader + bodyLength) {
        // The record holding the hello's end may carry the start of a next
        // message; only the hello is read.
        const std::string_view body =
            std::string_view(message).substr(kHandshakeHeader, bodyLength);
        if (!ReadHelloBody(body, serverName)) {
          serverName->clear();
          return ECH_NOT_TLS;
        }
        return ECH_PARSED;
      }
    }
    if (payload.size() < length) return ECH_NEED_MORE;  // this record is cut
  }
}

}  // namespace tls
