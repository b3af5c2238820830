// The first bytes a client sends into a tunnel, read as far as the proxy
// needs them: is it a TLS handshake, and which server does it name. Our own
// reader, checked against every length it is given, so that no byte from a
// browser is trusted before it has been counted.
//
// It fails closed: once the first byte says "TLS handshake", the bytes either
// become a ClientHello we have read in full, or the tunnel is closed. A
// handshake we can't read is never passed on as "not TLS", since the origin
// may well read it, and complete TLS for a server name we never saw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tls {

enum EClientHello { ECH_NEED_MORE, ECH_PARSED, ECH_NOT_TLS, ECH_MALFORMED };

// The most bytes a caller collects for a ClientHello. The largest hello we
// read is a 64 KiB handshake message; carried in records of the largest
// size it takes 65536 bytes plus four 5-byte record headers. 128 KiB leaves
// room for the headers of records down to 6 bytes each. A hello not complete
// within the first kMaxClientHelloBytes bytes is ECH_MALFORMED: a client that
// cuts its hello into tinier records only costs us memory and time.
inline constexpr size_t kMaxClientHelloBytes = 128 * 1024;

// `data`: every byte the client has sent so far.
//  - ECH_NEED_MORE: a TLS handshake whose ClientHello is not complete yet
//    (also for no bytes at all). The caller keeps reading; when its time-out
//    passes first it closes the tunnel, as for ECH_MALFORMED.
//  - ECH_PARSED: a complete ClientHello; *serverName gets the host_name of
//    its server_name extension, ASCII as sent (empty when the extension is
//    absent: the caller then decides by the host it was asked to connect).
//    Bytes after the ClientHello are not looked at.
//  - ECH_NOT_TLS: the first byte is no handshake record (22), judged after
//    that one byte. The caller may look for an HTTP request in the bytes,
//    else passes them on under the decision for the CONNECT host.
//  - ECH_MALFORMED: the first byte is 22 but what follows is no ClientHello
//    we can read. The caller closes the tunnel and passes nothing.
// The grammar accepted after the first byte:
//  - records of type 22 only, until the hello is complete; their version
//    bytes are not judged (origins ignore them in the hello's records);
//    lengths up to 2^14; at most 16 empty records, which are skipped;
//  - the records' payloads joined form the handshake; its first message is
//    a ClientHello (type 1) of at most 64 KiB with its 4-byte header;
//  - the hello's every length inside its container, the extensions filling
//    the rest, one server_name extension with one host_name at most, its
//    bytes printable ASCII without blanks (0x21..0x7E);
//  - the hello complete within the first kMaxClientHelloBytes bytes.
// Each rule is judged as soon as the bytes it needs are there, so a final
// answer (anything but ECH_NEED_MORE) never changes when more bytes follow.
// *serverName is cleared unless the result is ECH_PARSED. Never reads
// outside `data`.
EClientHello ReadClientHello(std::string_view data, std::string* serverName);

}  // namespace tls
