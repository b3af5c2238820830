// Bytes from one socket to another through a pipe in the kernel (splice(2)):
// the kernel hands the pages on, and none of the bytes is copied into this
// process and out again. A socket's bytes go into the pipe without waiting
// and out of it with the destination's blocking sends, each bounded by its
// send time-out (SO_SNDTIMEO) as Send is; the pipe is bounded, so a slow
// destination holds the source back. A kernel that refuses splice for the
// descriptors says so at the first splice each way (ESP_UNSUPPORTED): the
// caller then copies through a buffer for the rest of that stream, and takes
// the bytes the pipe still holds out with TakeHeld first. Splicing to a
// socket can't be told MSG_NOSIGNAL: Open makes SIGPIPE ignored for the
// process (IgnoreSigpipe), so a closed destination is a failed splice.
#pragma once

#include <cstddef>

#include "platform/net.h"

namespace platform {

// The capacity a new pipe asks for. The kernel rounds it to its page count
// and may give less: a pipe above its pipe-max-size, or one of a user past
// its allowance of pipe pages, keeps the kernel's default.
inline constexpr size_t kSplicePipeBytes = 256 * 1024;

// What one move through the pipe came to.
enum ESplice {
  ESP_MOVED,        // bytes went (their count in *moved)
  ESP_ENDED,        // the source's peer closed its sending side: no byte more
  ESP_WOULD_BLOCK,  // the source has nothing now, or the pipe has no room
  ESP_FAILED,       // the receive or send failed or timed out (LastSocketError tells)
  ESP_UNSUPPORTED,  // the kernel won't splice these descriptors or bytes; nothing moved
};

// One pipe, both ends, closed with its owner. Used by one thread at a time.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Makes the pipe (close-on-exec, non-blocking), its capacity raised to
  // `capacity` where the kernel allows it. False (errno set) when no pipe
  // could be made: the object stays closed. True at once when already open.
  bool Open(size_t capacity = kSplicePipeBytes);
  bool IsOpen() const { return m_hRead >= 0; }
  // The most bytes the pipe holds (0 while closed).
  size_t Capacity() const { return m_nCapacity; }
  // Bytes taken from a source and not yet written out.
  size_t Held() const { return m_nHeld; }

  // socket -> pipe: takes what `from` has received, as much as the pipe has
  // room for, and never waits, whether `from` is blocking or not. ESP_MOVED
  // (with *moved above 0), ESP_ENDED, ESP_WOULD_BLOCK, ESP_FAILED;
  // ESP_UNSUPPORTED when the kernel refuses the first splice into this pipe,
  // and at urgent data (MSG_OOB), where a splice takes nothing but a read
  // goes on: the caller reads what `from` has. A closed pipe fails (EBADF).
  // *moved is 0 unless bytes went.
  ESplice Fill(SOCKET from, size_t* moved);

  // pipe -> socket: writes every held byte to `to`. Each splice waits as a
  // blocking send on `to` does, at most its send time-out; a non-blocking
  // `to` fails as soon as its buffer is full. `more` tells the kernel that
  // more bytes follow at once (MSG_MORE), so it may hold back a last part
  // segment. ESP_MOVED when nothing is held any more (*moved: the bytes
  // written by this call, 0 when none were held); ESP_FAILED (a closed peer,
  // the time-out) with the bytes not written still held; ESP_UNSUPPORTED,
  // only while no splice out of this pipe has worked yet, with every byte
  // still held.
  ESplice Drain(SOCKET to, bool more, size_t* moved);

  // Reads up to `size` held bytes into `buffer`, for a caller that goes on
  // by copying: their count (0 when none are held), or -1 (errno set) with
  // nothing taken.
  long TakeHeld(char* buffer, size_t size);

 private:
  int m_hRead = -1;
  int m_hWrite = -1;
  size_t m_nCapacity = 0;
  size_t m_nHeld = 0;
  bool m_bFilled = false;   // a splice into the pipe has worked
  bool m_bDrained = false;  // a splice out of the pipe has worked
};

// Tests only: every splice into (`in`) or out of (`out`) a pipe fails as on a
// kernel that refuses splice for sockets (EINVAL); false, false restores it.
void SetSpliceRefusedForTesting(bool in, bool out);

}  // namespace platform
