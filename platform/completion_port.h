// The completion port of the socket relay, on one io_uring. Offers the subset
// of the Windows completion-port behaviour the relay uses: overlapped receives
// and sends on sockets, each completing once with the caller's user data, and
// an empty packet (null user data) to wake a waiting thread. Differences:
//  - there are no completion keys: the user data is all a completion carries;
//  - a successful submission is always pending: its result arrives by Wait,
//    never at once;
//  - Close cancels what is still outstanding and hands each such user data to
//    the caller, so its buffers can be freed once the kernel is done with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace platform {

// errno values that the port's results carry (negated); completion_port.cpp
// checks them against the system's.
inline constexpr int kErrBadF = 9;      // the port is not open
inline constexpr int kErrInval = 22;    // an argument the port refuses
inline constexpr int kErrMsgSize = 90;  // more data than the buffer holds
inline constexpr int kErrCanceled = 125;

class CompletionPort {
 public:
  CompletionPort();
  // Close without a release function: user data still outstanding is left alone.
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Creates the ring. False when it can't be created (no io_uring in this
  // kernel, a seccomp filter, locked-memory limits) or the port is already
  // open; the port is left as it was.
  bool Create();
  bool IsOpen() const;

  // Start a receive of up to `length` bytes into `buffer`, or a send of
  // `length` bytes from `data`, on socket `fd`. 0 when submitted: exactly one
  // completion with `userData` follows, and `buffer`/`data` must stay valid
  // and untouched until it has been taken by Wait or handed back by Close.
  // Otherwise -errno (-kErrBadF when the port is not open); no completion
  // follows and the buffer is free at once. `userData` must not be null and
  // must differ from the user data of every other outstanding operation.
  // Sends never raise SIGPIPE. Any thread may submit.
  int SubmitRecv(int fd, char* buffer, size_t length, void* userData);
  int SubmitSend(int fd, const char* data, size_t length, void* userData);
  // Queues an empty completion (result 0, null user data): the stop packet.
  // 0 when queued, else -errno.
  int PostStop();

  // Waits without limit for the next completion: its user data (null for a
  // stop packet) into *userData and its result (the byte count, or -errno)
  // into *result. False when the port is not open or the wait itself failed;
  // the outputs are untouched then. Waiters take completions one at a time;
  // Wait must not run while Close does.
  bool Wait(void** userData, int* result);

  // Closes the ring. Operations still outstanding are cancelled first and
  // each one's user data is passed to `release` (when given) once the kernel
  // has let go of its buffer; later submissions fail with -kErrBadF. An
  // operation that won't end within a few seconds is left to the kernel and
  // its user data is not released: a leak rather than memory the kernel may
  // still write. `release` runs with the port locked and must not call it.
  // Does nothing when the port is not open.
  void Close(const std::function<void(void* userData)>& release = nullptr);

  // Operations submitted whose completion has not been taken yet.
  size_t OutstandingCount() const;

 private:
  struct Ring;
  int SubmitLocked(int op, int fd, void* buffer, size_t length, void* userData);

  std::unique_ptr<Ring> m_pRing;
  mutable std::mutex m_mutex;  // guards m_pRing's submission side, m_bOpen and m_setOutstanding
  std::mutex m_waitMutex;      // lets one waiter at a time read the completion side
  bool m_bOpen = false;
  std::unordered_set<void*> m_setOutstanding;
};

// Makes CompletionPort::Create fail (as if io_uring were unavailable) while set.
void SetCompletionPortCreationFailsForTesting(bool fail);

}  // namespace platform
