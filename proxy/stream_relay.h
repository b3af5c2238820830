// Bytes between a browser and an origin, as every road to an origin moves
// them: the connect to an origin, moving what one side has to the other,
// draining an origin once the browser is done sending, and the stream relay
// that moves them both ways until silence (a large or video answer, a
// CONNECT tunnel's TLS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "platform/splice_pipe.h"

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

// One direction of a stream, from one socket to another. With `splice` the
// bytes go through a pipe in the kernel (platform::SplicePipe), never through
// this process, while the kernel splices these sockets; from the first splice
// it refuses on, when no pipe can be made, or without `splice`, through the
// buffer instead. The pipe is made at the first move and closed with the
// mover. The movers of one stream may share their buffer: they run on one
// thread, and it holds nothing from one move to the next.
class CStreamMover {
 public:
  CStreamMover(char* buffer, size_t size, bool splice = true);

  // Moves what `from` has to `to`, after a wait that saw `from` readable: one
  // take (a read into the buffer or a splice into the pipe), and while takes
  // fill the whole buffer or pipe (more is most likely waiting) further takes
  // that don't wait, a bounded number of them so that the other direction is
  // not held up. Each take is sent whole before the next. With `batch` (for a
  // `to` that has Nagle's rule off), the sends of one round tell the kernel
  // more follows, so it sends full segments instead of one per take, and the
  // round ends with a push. EC_ENDED when `from` closed its sending side
  // (everything before the end has reached `to`), EC_FAILED when a read, a
  // splice or a send failed or timed out.
  ECopy MoveAvailable(platform::SOCKET from, platform::SOCKET to, bool batch);

  // True when the bytes go through the pipe: false before the first move and
  // for good once the mover copies.
  bool Splicing() const { return m_eMode == EM_SPLICE; }

 private:
  enum EMode { EM_UNTRIED, EM_SPLICE, EM_COPY };
  // Takes what `from` has into the pipe or the buffer, waiting for it only
  // with `wait` (a copy's first read); *room: what the take could have
  // filled. ESP_MOVED with *taken, ESP_ENDED, ESP_WOULD_BLOCK, ESP_FAILED.
  platform::ESplice Take(platform::SOCKET from, bool wait, size_t* taken, size_t* room);
  // Sends the `taken` bytes of the last take to `to`; false when that failed.
  bool Give(platform::SOCKET to, size_t taken, bool more);

  char* m_pBuffer;
  size_t m_nSize;
  EMode m_eMode;
  platform::SplicePipe m_pipe;
};

// After the browser closed its sending side: moves what the origin still
// sends to the browser with `mover` (that direction's), until the origin
// ends, a move fails, or the origin is silent for `idleMs`.
void DrainOrigin(CStreamMover& mover, platform::SOCKET origin, platform::SOCKET browser,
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

// Sends `initial` to the browser, then moves bytes both ways, one
// CStreamMover each way (spliced with `splice`, else or where the kernel
// refuses copied `readSize` bytes a read at most), until `idleMs` of silence
// both ways (0: IdleTimeoutMs()), a close or a failed send. Returns 0; closes
// neither socket.
int StreamRelay(platform::SOCKET origin, platform::SOCKET browser, const std::string& initial,
                uint32_t idleMs = 0, int readSize = kTunnelReadSize, bool splice = true);
