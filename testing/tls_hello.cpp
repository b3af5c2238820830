#include "testing/tls_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace testing_support {

// The first flight of OpenSSL's own client, caught in a memory BIO: what a
// browser's ClientHello looks like, with every extension it brings.
std::string RealClientHello(const std::string& serverName, int minVersion, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  SSL_connect(ssl);
  std::string bytes(BIO_ctrl_pending(out), '\0');
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

std::string U16(size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string Record(uint8_t type, const std::string& payload, uint16_t version) {
  return static_cast<char>(type) + U16(version) + U16(payload.size()) + payload;
}
std::string EmptyRecords(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += Record(22, "");
  return out;
}

// The payloads of a well-formed record stream, joined.
std::string HandshakeOf(const std::string& records) {
  std::string out;
  for (size_t pos = 0; pos + 5 <= records.size();) {
    const size_t length =
        static_cast<uint8_t>(records[pos + 3]) << 8 | static_cast<uint8_t>(records[pos + 4]);
    out += records.substr(pos + 5, length);
    pos += 5 + length;
  }
  return out;
}

// Handshake bytes framed in records of at most `piece` bytes.
std::string Frame(const std::string& handshake, size_t piece, uint16_t version) {
  std::string out;
  for (size_t i = 0; i < handshake.size(); i += piece)
    out += Record(22, handshake.substr(i, piece), version);
  return out;
}
std::string Reframe(const std::string& records, size_t piece, uint16_t version) {
  return Frame(HandshakeOf(records), piece, version);
}

// The handshake message of a real hello grown to `total` bytes (its header
// included) by a padding extension of zero bytes put first among its
// extensions.
std::string PaddedTo(const std::string& hello, size_t total) {
  std::string message = HandshakeOf(hello);
  const size_t size = total - message.size() - 4;  // the padding's own header
  size_t at = 4 + 2 + 32;                          // handshake header, legacy_version, random
  at += 1 + static_cast<uint8_t>(message[at]);     // session id
  at += 2 + (static_cast<uint8_t>(message[at]) << 8 | static_cast<uint8_t>(message[at + 1]));
  at += 1 + static_cast<uint8_t>(message[at]);  // compression
  const size_t extensions =
      (static_cast<uint8_t>(message[at]) << 8 | static_cast<uint8_t>(message[at + 1])) + 4 + size;
  message.replace(at, 2, U16(extensions));
  message.insert(at + 2, U16(21) + U16(size) + std::string(size, '\0'));
  const size_t body = message.size() - 4;
  message.replace(1, 3, std::string(1, static_cast<char>(body >> 16)) + U16(body & 0xFFFF));
  return message;
}

}  // namespace testing_support
