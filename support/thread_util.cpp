/*
 * Implements the recursive lock and its scoped holder, the manual-reset event, and the two thread
 * objects. Each thread object's Start, Wait and IsRunning take the object's own lock. The
 * dedicated thread tracks a run through its platform::Thread handle, and the pool thread through a
 * done event that its work item sets. A successful Wait drops that handle or event, which is what
 * returns the object to idle.
 */
#include "support/thread_util.h"

#include "platform/main_loop.h"
#include "platform/thread.h"
#include "platform/thread_pool.h"

CLock::CLock() = default;
CLock::~CLock() = default;

void CLock::Lock() {
  m_cs.lock();
}
void CLock::Unlock() {
  m_cs.unlock();
}

CLockRerav::CLockRerav(CLock& lock) : m_lock(lock) {
  m_lock.Lock();
}
CLockRerav::~CLockRerav() {
  m_lock.Unlock();
}

namespace ThreadUtil {

// With manual reset, the event stays set for every wait until Reset, so a procedure sees the stop
// however often it waits.
CEvent::CEvent() : m_hEvent(/*manualReset=*/true) {}
CEvent::~CEvent() = default;

void CEvent::Set() {
  m_hEvent.Set();
}
void CEvent::Reset() {
  m_hEvent.Reset();
}

// ---- CThreadBase ----

template <class TThread>
void CThreadBase<TThread>::SetStop(bool bStop) {
  // Takes no lock, so a stop can be requested while another caller is blocked in Wait holding
  // m_lock.
  m_nStop = bStop ? 1 : 0;
  if (bStop) {
    m_evStop.Set();
  } else {
    m_evStop.Reset();
  }
}

template <class TThread>
void CThreadBase<TThread>::SetThreadProc(ThreadProc pfnProc) {
  CLockRerav guard(m_lock);
  m_pfnProc = pfnProc;
}

template <class TThread>
void CThreadBase<TThread>::SetParam(void* pParam) {
  CLockRerav guard(m_lock);
  m_pParam = pParam;
}

template <class TThread>
void CThreadBase<TThread>::SetName(const std::string& strName) {
  CLockRerav guard(m_lock);
  m_strName = strName;
}

template <class TThread>
std::string CThreadBase<TThread>::GetName() {
  CLockRerav guard(m_lock);
  return m_strName;
}

// These definitions match the extern declarations in the header, so the members defined in this
// file exist for both thread objects.
template class CThreadBase<CThread>;
template class CThreadBase<CSysPoolThread>;

// ---- CThread ----

CThread::CThread() = default;

CThread::CThread(ThreadProc pfnProc, void* pParam, int nPriority, unsigned nStackSize,
                 uint32_t dwCreateFlags, void* pSecurityAttrs)
    : CThreadBase(pfnProc, pParam),
      m_nPriority(nPriority),
      m_nStackSize(nStackSize),
      m_dwCreateFlags(dwCreateFlags),
      m_pSecurityAttrs(pSecurityAttrs) {}

CThread::~CThread() {
  // The stop request comes first so that a procedure watching the flag or the event can return;
  // otherwise the unlimited Wait could block for as long as such a procedure runs.
  SetStop(true);
  Wait(platform::kInfinite);
}

bool CThread::Start() {
  CLockRerav guard(m_lock);
  // A run not yet collected by Wait keeps m_pThread set even after it has ended, so Start refuses
  // until Wait clears it.
  if (m_pThread || !m_pfnProc) return false;
  m_nStop = 0;
  m_evStop.Reset();
  // The lambda captures a copy of the procedure, so a later SetThreadProc does not change what
  // this run calls.
  const ThreadProc pfnProc = m_pfnProc;
  m_pThread = platform::Thread::Create([this, pfnProc] { pfnProc(this); }, m_nStackSize);
  return m_pThread != nullptr;
}

bool CThread::Wait(uint32_t dwMilliseconds) {
  CLockRerav guard(m_lock);
  // On timeout the handle is kept, so a later Wait can still collect the thread.
  if (!m_pThread || !m_pThread->Join(dwMilliseconds)) return false;
  m_pThread.reset();
  return true;
}

bool CThread::IsRunningLocked() const {
  // A thread that has ended but was not collected reads as not running, although Start still
  // refuses it.
  return m_pThread && !m_pThread->HasEnded();
}

bool CThread::IsRunning() {
  CLockRerav guard(m_lock);
  return IsRunningLocked();
}

// ---- CSysPoolThread ----

CSysPoolThread::CSysPoolThread() : m_ownerThreadId(std::this_thread::get_id()) {}

CSysPoolThread::CSysPoolThread(ThreadProc pfnProc, void* pParam)
    : CThreadBase(pfnProc, pParam), m_ownerThreadId(std::this_thread::get_id()) {}

CSysPoolThread::~CSysPoolThread() {
  SetStop(true);
  Wait(platform::kInfinite);
}

bool CSysPoolThread::IsRunningLocked() const {
  // A done event that is set but still held means finished, and a null one means idle; both read
  // as not running.
  return m_pDoneEvent && !m_pDoneEvent->GetHandle().IsSet();
}

bool CSysPoolThread::Start() {
  CLockRerav guard(m_lock);
  // A finished run that was never collected does not block Start here: the existing event is reset
  // and used again.
  if (IsRunningLocked() || !m_pfnProc) return false;
  m_nStop = 0;
  m_evStop.Reset();
  if (!m_pDoneEvent) m_pDoneEvent = std::make_unique<CEvent>();
  m_pDoneEvent->Reset();
  // The item takes the event itself rather than reading the member later: the
  // member changes only after the event was seen set.
  platform::Event* pDone = &m_pDoneEvent->GetHandle();
  const ThreadProc pfnProc = m_pfnProc;
  if (!platform::QueueLongWorkItem([this, pfnProc, pDone] {
        pfnProc(this);
        pDone->Set();
      })) {
    // Setting the event when the pool refuses leaves the object finished rather than running, so
    // Wait or a new Start can go ahead.
    pDone->Set();
    return false;
  }
  return true;
}

bool CSysPoolThread::Wait(uint32_t dwMilliseconds) {
  CLockRerav guard(m_lock);
  // On timeout the event stays, so the object still counts as running.
  if (!m_pDoneEvent || !m_pDoneEvent->GetHandle().Wait(dwMilliseconds)) return false;
  m_pDoneEvent.reset();
  return true;
}

int CSysPoolThread::WaitPumping() {
  CLockRerav guard(m_lock);
  if (!m_pDoneEvent) return 0;
  // Only the owner thread pumps sent messages while it waits. It keeps the event afterwards, so
  // that thread needs a later Wait to make the object idle.
  if (std::this_thread::get_id() == m_ownerThreadId) {
    return platform::WaitForEventPumpingSent(m_pDoneEvent->GetHandle());
  }
  // Any other thread blocks plainly and collects the run here.
  m_pDoneEvent->GetHandle().Wait(platform::kInfinite);
  m_pDoneEvent.reset();
  return 0;
}

bool CSysPoolThread::IsRunning() {
  CLockRerav guard(m_lock);
  return IsRunningLocked();
}

}  // namespace ThreadUtil
