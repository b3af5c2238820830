// Blocking socket helpers for thread-per-connection I/O on TCP sockets.
// They keep no state, report failure only by their result and are safe on
// any thread; a socket is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net.h"

using platform::INVALID_SOCKET;
using platform::SOCKET;

// How long a connection attempt has to itself before the next address is
// tried beside it (RFC 8305's "Connection Attempt Delay").
inline constexpr uint32_t kConnectHeadStartMs = 250;

// Connects to `host` (a name, or IPv4 or IPv6 text without brackets) and
// `port`, waiting at most `timeoutMs` in all. Every address of the name is
// tried, the families taking turns (InterleaveFamilies): each attempt gets
// kConnectHeadStartMs before the next starts beside it, one that fails lets
// the next start at once, and the first connection that completes wins, the
// others are closed. Returns 1 with *outSocket holding a connected, blocking
// socket with TCP_NODELAY set; returns 0 with *outSocket -1 when the name
// doesn't resolve, every address refused or is unreachable (as soon as the
// last fails, not after the time-out), or the time-out passes first.
// `attempts`, when given, tells what became of each address tried before the
// one that connected ("192.0.2.1 refused, [2001:db8::1] connected"), or of
// every address tried when none did; empty when the first one connected or
// the name didn't resolve.
int ConnectWithTimeout(SOCKET* outSocket, const std::string& host, uint16_t port,
                       uint32_t timeoutMs, std::string* attempts = nullptr);

// TCP_NODELAY on or off; true when the option was set.
bool SetNoDelay(SOCKET s, bool on);

// Time-outs for blocking receives and sends in ms (0: none). A receive or send
// that waits longer fails, which callers treat as a closed connection.
// Return 0 on success, -1 on failure, as setsockopt does.
int SetRecvTimeout(SOCKET s, uint32_t ms);
int SetSendTimeout(SOCKET s, uint32_t ms);

// Sends the `length` bytes at `data`, repeating send for the rest until all
// are sent. Returns `length` on success, else the failing send's result (0 or
// less, the bytes sent before it are gone to the peer); a `length` of 0 or
// less is returned at once without sending.
int SendAll(SOCKET s, const char* data, int length, int flags);

// The local port of a socket in host byte order, 0 when it can't be read.
uint16_t GetLocalPort(SOCKET s);
