// Bytes between a browser and an origin, as every road to an origin moves
// them: the connect to an origin, copying what one side has to the other,
// draining an origin once the browser is done sending, and the stream relay
// that copies both ways until silence (a large or video answer, a CONNECT
// tunnel's TLS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"

inline constexpr uint32_t kRelayConnectTimeoutMs = 30000;  // every connect to an origin
inline constexpr uint32_t kIdleTimeoutMs = 20000;          // tunnel and stream relay
inline constexpr int kTunnelReadSize = 8192;

// The idle wait of the tunnel and the stream relay, which is also the send
// time-out they put on both sockets: kIdleTimeoutMs unless a test changed it.
uint32_t IdleTimeoutMs();

// Tests only: changes IdleTimeoutMs (0 restores kIdleTimeoutMs).
void SetRelayIdleTimeoutForTesting(uint32_t ms);

// Sends all of `data`; false when a send failed or timed out.
bool SendWhole(platform::SOCKET s, const char* data, size_t size);
bool SendWhole(platform::SOCKET s, const std::string& data);

enum ECopy { EC_OK, EC_ENDED, EC_FAILED };

// Copies what `from` has to `to`, after a wait that saw `from` readable: one
// read, and while reads fill the whole buffer (more is most likely waiting)
// further reads that don't wait, a bounded number of them so that the other
// direction is not held up. With `batch` (for a `to` that has Nagle's rule
// off), the sends of one round tell the kernel more follows, so it sends
// full segments instead of one per read, and the round ends with a push.
// EC_ENDED when `from` closed its sending side, EC_FAILED when a read or a
// send failed.
ECopy CopyAvailable(platform::SOCKET from, platform::SOCKET to, char* buffer, size_t size,
                    bool batch);

// After the browser closed its sending side: copies what the origin still
// sends until it ends, fails, or is silent for `idleMs`.
void DrainOrigin(platform::SOCKET origin, platform::SOCKET browser, char* buffer, size_t size,
                 uint32_t idleMs);

// Connects to an origin by host text and port, with the relay's connect
// time-out; false (and INVALID_SOCKET) when it can't. Connects only to what
// a host text can mean: an empty name or one holding a
// NUL byte (the lookup would stop at the NUL and reach another host) fails,
// as does port 0. A connection that arrives back at this proxy fails too:
// "LOCALHOST:port", "0.0.0.0:port" or any other name of our own listening
// address would otherwise forward the request to ourselves, which forwards
// it again, a new thread each time, until the process runs out of threads.
bool ConnectToOrigin(platform::SOCKET* origin, const std::string& host, uint16_t port);

// Sends `initial` to the browser, then copies bytes both ways, `readSize`
// bytes a read at most, until `idleMs` of silence both ways (0:
// IdleTimeoutMs()), a close or a failed send. Returns 0; closes neither
// socket.
int StreamRelay(platform::SOCKET origin, platform::SOCKET browser, const std::string& initial,
                uint32_t idleMs = 0, int readSize = kTunnelReadSize);
