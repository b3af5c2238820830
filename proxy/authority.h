// Hosts and ports as requests name them: authorities ("host", "host:port",
// "[v6]:port") taken apart and put together. Every place that takes a host
// and a port apart goes through here, so "[::1]:8080" is never cut at its
// first colon.
#pragma once

#include <cstdint>
#include <string>

// The port of an http:// server that names none.
inline constexpr uint16_t kDefaultPort = 80;

// Cuts an authority ("host", "host:port", "[v6]", "[v6]:port") into the host,
// without brackets, and the text after the port's ":" (*hasPort tells
// whether there was one). False when the text names no server: a "[" that
// does not close or holds no IPv6 address, anything but ":port" after the
// "]", a bracket elsewhere, or an unbracketed host with a second ":" (an IPv6
// address without its brackets).
bool SplitAuthority(const std::string& text, std::string* host, std::string* portText,
                    bool* hasPort);

// "host:port", with an IPv6 address (a host holding ":") in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);

// The host key and port of a Host value: the canonical key (CanonicalHostKey)
// of the host (an IPv6 address: its text inside the brackets, lower-cased),
// and the decimal number after the port's ":" (`defaultPort` without one; 0
// outside 1..65535, and 0 for a value that names no server, see
// SplitAuthority).
void SplitHostValue(const std::string& hostValue, std::string* hostKey, uint16_t* port,
                    uint16_t defaultPort = kDefaultPort);
