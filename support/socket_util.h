// Blocking socket helpers for thread-per-connection I/O on IPv4 TCP sockets.
// They keep no state, report failure only by their result and are safe on
// any thread; a socket is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net.h"

using platform::INVALID_SOCKET;
using platform::SOCKET;

// Connects to `host` (a name or dotted text; the first IPv4 address is used)
// and `port`, waiting at most `timeoutMs`. Returns 1 with *outSocket holding a
// connected, blocking socket with TCP_NODELAY set; returns 0 with *outSocket
// -1 when the name doesn't resolve, the connection is refused or unreachable
// (at once, not after the time-out), or the time-out passes first.
int ConnectWithTimeout(SOCKET* outSocket, const std::string& host, uint16_t port,
                       uint32_t timeoutMs);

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
