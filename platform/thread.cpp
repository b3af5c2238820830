#include "platform/thread.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>

namespace platform {

namespace {

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is kept as unsigned long");

std::atomic<bool> g_bCreationFails{false};

}  // namespace

void SetThreadCreationFailsForTesting(bool fail) {
  g_bCreationFails = fail;
}

std::unique_ptr<Thread> Thread::Create(std::function<void()> body, size_t stackSize) {
  if (g_bCreationFails) return nullptr;
  std::unique_ptr<Thread> thread(new Thread());
  thread->m_body = std::move(body);

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  if (stackSize != 0) {
    if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
    if (pthread_attr_setstacksize(&attr, stackSize) != 0) {
      pthread_attr_destroy(&attr);
      return nullptr;
    }
  }
  pthread_t handle;
  const int rc = pthread_create(&handle, &attr, &Thread::Main, thread.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  thread->m_handle = handle;
  return thread;
}

void* Thread::Main(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  thread->m_body();
  // Nothing of the object may be touched after this: a Join that sees the
  // event may go on to destroy it.
  thread->m_ended.Set();
  return nullptr;
}

Thread::~Thread() {
  Join(kInfinite);
}

bool Thread::Join(uint32_t ms) {
  if (m_bJoined) return true;
  if (!m_ended.Wait(ms)) return false;
  // The body has returned, so this join waits only for the thread's exit.
  pthread_join(static_cast<pthread_t>(m_handle), nullptr);
  m_bJoined = true;
  return true;
}

}  // namespace platform
