#include "tls/client_hello.h"

#include <cstdint>

namespace tls {

namespace {

// Record layer (RFC 8446 5.1, RFC 5246 6.2.1): type(1) version(2) length(2).
constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 16384;
// Empty handshake records carry nothing and are skipped. Sent without end,
// they would hold the tunnel open until the caller's bound or time-out
// without ever naming a server. Real clients send none; a few are allowed
// since origins skip them as well.
constexpr size_t kMaxEmptyRecords = 16;
// Handshake layer: msg_type(1) length(3).
constexpr uint8_t kClientHelloType = 1;
constexpr size_t kHandshakeHeader = 4;
// The largest ClientHello read, header included. Real ones stay below a few
// KiB, even with post-quantum key shares; 64 KiB leaves room for large
// padding and pre-shared keys while bounding what the caller holds.
constexpr size_t kMaxHelloMessage = 65536;
static_assert(kMaxHelloMessage + kRecordHeader * (kMaxHelloMessage / kMaxRecordPayload) <=
                  kMaxClientHelloBytes,
              "the largest hello in records of the largest size must fit the collection bound");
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
// of name_type(1) and HostName<1..2^16-1>. Only host_name is defined; other
// types are skipped. False when malformed.
bool ReadServerName(std::string_view body, std::string* serverName) {
  Reader ext(body);
  Reader list(ext.Vector(2));
  if (!ext.ok() || !ext.empty() || list.empty()) return false;
  bool found = false;
  while (!list.empty()) {
    const uint32_t type = list.Number(1);
    const std::string_view name = list.Vector(2);
    if (!list.ok() || name.empty()) return false;
    if (type != kHostNameType) continue;
    // One name per type: of two host names, the origin could pick the other.
    if (found) return false;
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

uint8_t Byte(std::string_view bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]);
}

// The joined handshake bytes so far, judged as far as they go: ECH_NEED_MORE,
// ECH_PARSED or ECH_MALFORMED.
EClientHello ReadHandshake(std::string_view message, std::string* serverName) {
  if (message.size() >= 1 && Byte(message, 0) != kClientHelloType) return ECH_MALFORMED;
  // A length's high byte alone already says 2^16 and more.
  if (message.size() >= 2 && Byte(message, 1) != 0) return ECH_MALFORMED;
  if (message.size() < kHandshakeHeader) return ECH_NEED_MORE;
  const size_t bodyLength =
      size_t{Byte(message, 1)} << 16 | size_t{Byte(message, 2)} << 8 | size_t{Byte(message, 3)};
  if (kHandshakeHeader + bodyLength > kMaxHelloMessage) return ECH_MALFORMED;
  if (message.size() < kHandshakeHeader + bodyLength) return ECH_NEED_MORE;
  // The record holding the hello's end may carry the start of a next
  // message; only the hello is read.
  if (!ReadHelloBody(message.substr(kHandshakeHeader, bodyLength), serverName)) {
    serverName->clear();
    return ECH_MALFORMED;
  }
  return ECH_PARSED;
}

// The record stream after its first byte was found to be 22, up to where the
// ClientHello ends.
EClientHello ReadRecords(std::string_view data, std::string* serverName) {
  // The handshake bytes of the records read so far, joined.
  std::string message;
  size_t emptyRecords = 0;
  size_t pos = 0;
  while (true) {
    const std::string_view rest = data.substr(pos);
    if (rest.empty()) return ECH_NEED_MORE;
    // An alert, a change_cipher_spec or application data before the hello is
    // complete is nothing a client sends; what an origin makes of it is
    // beyond what we can judge.
    if (Byte(rest, 0) != kHandshakeRecord) return ECH_MALFORMED;
    // rest[1..2], the record version, is left alone: clients send 3.0 to 3.4
    // there, and origins accept any value in the hello's records.
    if (rest.size() >= 4 && Byte(rest, 3) > kMaxRecordPayload >> 8) return ECH_MALFORMED;
    if (rest.size() < kRecordHeader) return ECH_NEED_MORE;
    const size_t length = size_t{Byte(rest, 3)} << 8 | size_t{Byte(rest, 4)};
    if (length > kMaxRecordPayload) return ECH_MALFORMED;
    pos += kRecordHeader;
    if (length == 0) {
      if (++emptyRecords > kMaxEmptyRecords) return ECH_MALFORMED;
      continue;
    }
    const std::string_view payload = rest.substr(kRecordHeader, length);
    message.append(payload);
    pos += payload.size();
    const EClientHello result = ReadHandshake(message, serverName);
    if (result != ECH_NEED_MORE) return result;
    if (payload.size() < length) return ECH_NEED_MORE;  // this record is cut
  }
}

}  // namespace

EClientHello ReadClientHello(std::string_view data, std::string* serverName) {
  serverName->clear();
  if (data.empty()) return ECH_NEED_MORE;
  // The first byte decides, so that a plain request is passed on after it.
  if (Byte(data, 0) != kHandshakeRecord) return ECH_NOT_TLS;
  // Only the bytes within the bound are read: a hello completed by later
  // ones must not turn an answer given at the bound into another.
  const EClientHello result = ReadRecords(data.substr(0, kMaxClientHelloBytes), serverName);
  if (result == ECH_NEED_MORE && data.size() >= kMaxClientHelloBytes) return ECH_MALFORMED;
  return result;
}

}  // namespace tls
