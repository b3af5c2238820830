// The process-wide pool for long work items (the system thread pool with the
// long-function flag). A long item may block for as long as it likes, so an
// item never waits for another one to finish: when no idle thread is free, the
// pool starts a new thread for it. Threads that stay idle for a while end.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Runs `item` once on a pool thread. Returns false when it can't be queued
// (a new thread was needed and couldn't be created); `item` is then dropped
// without running.
bool QueueLongWorkItem(std::function<void()> item);

// For a caller that will do nothing but wait until `item` has run: on a pool
// thread the item runs at once on the calling thread, which would otherwise
// sit idle while another pool thread is woken for it; on any other thread it
// is queued as by QueueLongWorkItem. False, with `item` dropped, when the pool
// refuses work.
bool RunLongWorkItemForWaiter(std::function<void()> item);

// Makes QueueLongWorkItem and RunLongWorkItemForWaiter refuse every item while set.
void SetPoolRefusesWorkForTesting(bool refuse);

// How long a pool thread waits for another item before it ends; 30000 ms
// unless a test shortens it; idle threads measure their wait again at once.
void SetPoolIdleTimeoutForTesting(uint32_t ms);

// The number of pool threads alive, busy or idle.
int PoolThreadCountForTesting();

}  // namespace platform
