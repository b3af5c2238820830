// The first bytes a client sends into a tunnel, read as far as the proxy
// needs them: is it a TLS handshake, and which server does it name. Our own
// reader, checked against every length it is given, so that no byte from a
// browser is trusted before it has been counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tls {

enum EClientHello { ECH_NEED_MORE, ECH_PARSED, ECH_NOT_TLS };

// The most bytes a caller collects before giving up on a ClientHello: one
// record of the largest plaintext size TLS allows, with its header.
inline constexpr size_t kMaxClientHelloBytes = 16384 + 5;

// `data`: every byte the client has sent so far.
//  - ECH_NEED_MORE: it begins like a TLS handshake whose ClientHello is not
//    complete yet (the caller keeps reading, and stops at
//    kMaxClientHelloBytes or its time-out and treats the bytes as
//    ECH_NOT_TLS). No bytes at all give ECH_NEED_MORE.
//  - ECH_PARSED: a complete ClientHello; *serverName gets the host_name of
//    its server_name extension, ASCII as sent (empty when the extension is
//    absent). Bytes after the ClientHello are not looked at.
//  - ECH_NOT_TLS: not a TLS handshake, or a malformed one (a length that
//    runs past its container, a message that could never fit the limit, a
//    server name with bytes outside printable ASCII): the caller passes the
//    bytes on unchanged.
// A ClientHello may be split over several handshake records; they are joined.
// *serverName is cleared unless the result is ECH_PARSED. Never reads
// outside `data`.
EClientHello ReadClientHello(std::string_view data, std::string* serverName);

}  // namespace tls
