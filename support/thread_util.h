// Locks, events and the two thread objects of the programs. Both thread
// objects share one shape: the owner sets a procedure and a parameter, calls
// Start, asks the procedure to finish through the stop flag and the stop
// event, and collects the end with Wait. They go from idle to running (Start),
// to finished (the procedure returned), back to idle (a successful Wait).
// Start and Wait return true on success and say what state a failure leaves
// the object in; nothing else here fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sync.h"

namespace platform {
class Thread;
}

// A recursive lock: the thread that holds it may enter it again.
class CLock {
 public:
  CLock();
  virtual ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  void Lock();
  void Unlock();

 private:
  std::recursive_mutex m_cs;
};

// Holds a CLock for its own lifetime.
class CLockRerav {
 public:
  explicit CLockRerav(CLock& lock);
  ~CLockRerav();
  CLockRerav(const CLockRerav&) = delete;
  CLockRerav& operator=(const CLockRerav&) = delete;

 private:
  CLock& m_lock;
};

namespace ThreadUtil {

// A manual-reset event, not signalled at first.
class CEvent {
 public:
  CEvent();
  virtual ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  void Reset();
  // The event itself, for waits (platform::Event::Wait, platform::WaitAny).
  platform::Event& GetHandle() { return m_hEvent; }

 private:
  platform::Event m_hEvent;
};

// What both thread objects hold alike: the stop flag and stop event, the
// procedure with its parameter, and a name. `TThread` is the thread object
// itself, which its procedure is handed.
template <class TThread>
class CThreadBase {
 public:
  // Returns the thread's exit code, which nothing reads.
  using ThreadProc = unsigned (*)(TThread* pThread);

  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // True stores the stop flag 1 and sets the stop event; false clears the flag
  // and resets the event.
  void SetStop(bool bStop);
  // 1 while a stop is requested; for the procedure to poll.
  int GetStopFlag() const { return m_nStop.load(); }
  // Set while a stop is requested; for the procedure to wait on.
  platform::Event& GetStopEvent() { return m_evStop.GetHandle(); }

  // Procedure and parameter are read by Start; change them only while idle.
  void SetThreadProc(ThreadProc pfnProc);
  void SetParam(void* pParam);
  void* GetParam() const { return m_pParam; }
  void SetName(const std::string& strName);
  std::string GetName();

 protected:
  CThreadBase() = default;
  CThreadBase(ThreadProc pfnProc, void* pParam) : m_pfnProc(pfnProc), m_pParam(pParam) {}
  ~CThreadBase() = default;

  std::atomic<int32_t> m_nStop{0};
  CEvent m_evStop;
  ThreadProc m_pfnProc = nullptr;
  void* m_pParam = nullptr;
  std::string m_strName;
  // Serialises the thread object's Start, Wait and IsRunning; guards the
  // procedure, the parameter, the name and the thread object's own state.
  CLock m_lock;
};

class CThread;
class CSysPoolThread;
// Both are made once, in thread_util.cpp.
extern template class CThreadBase<CThread>;
extern template class CThreadBase<CSysPoolThread>;

// A procedure on a dedicated thread.
class CThread : public CThreadBase<CThread> {
 public:
  static constexpr int kNormalPriority = 0;

  CThread();
  // Priority, creation flags and security attributes are kept for the callers'
  // sake only: threads here all run at normal priority and start at once.
  CThread(ThreadProc pfnProc, void* pParam, int nPriority = kNormalPriority,
          unsigned nStackSize = 0, uint32_t dwCreateFlags = 0, void* pSecurityAttrs = nullptr);
  // Asks the procedure to stop and waits for it without limit.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Runs the procedure with this object on a new thread, after clearing the
  // stop flag and resetting the stop event. False when a thread from an
  // earlier Start was not yet collected by Wait, when no procedure is set, or
  // when no thread can be created; the object is unchanged then, except that
  // after a failed creation the stop flag is clear and the stop event reset.
  virtual bool Start();
  // True when the thread ended within `dwMilliseconds` (platform::kInfinite:
  // no limit); the object is idle then. False when it is still running (it
  // stays so) or was idle. Blocks the object's other callers meanwhile.
  virtual bool Wait(uint32_t dwMilliseconds);
  // Started and the procedure has not returned yet.
  bool IsRunning();

 private:
  bool IsRunningLocked() const;

  std::unique_ptr<platform::Thread> m_pThread;  // null while idle; guarded by m_lock
  [[maybe_unused]] int m_nPriority = kNormalPriority;
  unsigned m_nStackSize = 0;
  [[maybe_unused]] uint32_t m_dwCreateFlags = 0;
  [[maybe_unused]] void* m_pSecurityAttrs = nullptr;
};

// A procedure run as a long work item of the process's thread pool.
class CSysPoolThread : public CThreadBase<CSysPoolThread> {
 public:
  // The constructing thread becomes the owner thread (see WaitPumping).
  CSysPoolThread();
  CSysPoolThread(ThreadProc pfnProc, void* pParam);
  // Asks the procedure to stop and waits for it without limit.
  virtual ~CSysPoolThread();
  CSysPoolThread(const CSysPoolThread&) = delete;
  CSysPoolThread& operator=(const CSysPoolThread&) = delete;

  // Queues the procedure, after clearing the stop flag and resetting the stop
  // event. False when it is still running or no procedure is set (nothing
  // changes then), and when the pool refuses the item: the object then counts
  // as finished, and the next Wait makes it idle.
  virtual bool Start();
  // True when the procedure finished within `dwMilliseconds`
  // (platform::kInfinite: no limit); the object is idle then. False when it is
  // still running (it stays so) or was idle. Blocks the object's other callers
  // meanwhile.
  virtual bool Wait(uint32_t dwMilliseconds);
  // Waits without limit for the procedure to finish. On the owner thread, the
  // messages other threads send to that thread's windows are delivered
  // meanwhile, and the object is left finished (a later Wait makes it idle);
  // on any other thread it is left idle. Returns 0.
  virtual int WaitPumping();
  // Started and the procedure has not returned yet.
  bool IsRunning();

 private:
  bool IsRunningLocked() const;

  // Set by the work item when the procedure has returned; null while idle;
  // guarded by m_lock.
  std::unique_ptr<CEvent> m_pDoneEvent;
  const std::thread::id m_ownerThreadId;
};

}  // namespace ThreadUtil
