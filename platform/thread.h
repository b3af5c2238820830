// A dedicated thread with a chosen stack size and a join that can time out,
// the two things std::thread lacks for the thread objects above this layer.
// Offers the subset of Windows thread behaviour the programs use: no
// priorities, no suspension, no exit codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"

namespace platform {

class Thread {
 public:
  // Starts `body` on a new thread with `stackSize` bytes of stack (0: the
  // system default; smaller sizes are raised to the system minimum). Returns
  // null when the thread can't be created; nothing runs then.
  static std::unique_ptr<Thread> Create(std::function<void()> body, size_t stackSize = 0);

  // Waits without limit for the body to return.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // True when the body has returned within `ms` milliseconds (kInfinite: no
  // limit); the thread is then joined. False leaves the thread running.
  bool Join(uint32_t ms);
  // True once the body has returned (the thread may still be ending).
  bool HasEnded() const { return m_ended.IsSet(); }

 private:
  Thread() = default;
  static void* Main(void* self);

  std::function<void()> m_body;
  Event m_ended{/*manualReset=*/true};
  unsigned long m_handle = 0;  // pthread_t, kept opaque so callers need no system header
  bool m_bJoined = false;      // touched only by the owner
};

// Makes Thread::Create fail (as if the system had no thread left) while set.
void SetThreadCreationFailsForTesting(bool fail);

}  // namespace platform
