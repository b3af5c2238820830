// TLS ClientHellos for tests: what a real client sends first, and the same
// handshake bytes framed in records the way a client trying to slip past a
// reader might frame them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// The first flight of OpenSSL's own client (records included), naming
// `serverName` when it is not empty, between the two protocol versions
// (TLS1_2_VERSION, TLS1_3_VERSION, ...).
std::string RealClientHello(const std::string& serverName, int minVersion, int maxVersion);

// Two bytes, big-endian.
std::string U16(size_t v);
// One record of `type` (22: handshake) carrying `payload`.
std::string Record(uint8_t type, const std::string& payload, uint16_t version = 0x0301);
// `count` empty handshake records.
std::string EmptyRecords(size_t count);
// The payloads of a well-formed record stream, joined.
std::string HandshakeOf(const std::string& records);
// Handshake bytes framed in records of at most `piece` bytes.
std::string Frame(const std::string& handshake, size_t piece, uint16_t version = 0x0301);
// A record stream's handshake bytes framed again in records of at most `piece`.
std::string Reframe(const std::string& records, size_t piece, uint16_t version = 0x0301);
// The handshake message (not records) of a real hello grown to `total` bytes,
// its header included, by a padding extension put first among its extensions.
std::string PaddedTo(const std::string& hello, size_t total);

}  // namespace testing_support
