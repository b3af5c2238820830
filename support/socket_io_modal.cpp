/*
 * Implements the socket model on a private io_context that runs on its own thread, where the
 * socket, resolver and timers are touched. Public calls either move onto that thread through
 * RunOnIoThread and wait for it, or post work and return, as Send does. Each completion carries
 * the m_nSocketSeq value it was started under and is dropped once that value has changed, and each
 * timer expiry carries an arm count, so closing, reconnecting or re-arming silences whatever is
 * still outstanding. Shutdown stops the thread and then closes everything from the calling thread.
 */
#include "support/socket_io_modal.h"

#include <chrono>
#include <cstdarg>
#include <future>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/format.h"

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// CTraceScope

CTraceScope::CTraceScope(ISocketIOTrace* pTrace, const char* pszMethod)
    : m_pTrace(pTrace), m_pszMethod(pszMethod) {
  // Gives a trace line such as "!!! CAsioSocketIOModal::Connect() enter".
  if (m_pTrace != nullptr) m_pTrace->WriteLine(std::string("!!! ") + m_pszMethod + " enter");
}

CTraceScope::~CTraceScope() {
  if (m_pTrace != nullptr) m_pTrace->WriteLine(std::string("!!! ") + m_pszMethod + " leave");
}

// ---------------------------------------------------------------------------
// CAsioSocketIOModal

CAsioSocketIOModal::CAsioSocketIOModal(ISocketIOHost* pParent,
                                       std::unique_ptr<ISocketIOTrace> pTrace)
    : m_pParent(nullptr),
      m_pTrace(std::move(pTrace)),
      m_work(asio::make_work_guard(m_ioService)),
      m_sock(m_ioService),
      m_resolver(m_ioService),
      m_timers{Timer(m_ioService), Timer(m_ioService), Timer(m_ioService)},
      m_laterTimer(m_ioService),
      m_thread(&CAsioSocketIOModal::IoThreadProc, this) {
  // SetOwner also attaches the trace to the owner, which is why m_pParent starts out null.
  SetOwner(pParent);
  m_thread.SetName("CAsioSocketIOModal");
  // Without the I/O thread nothing would run what the calls post.
  if (!m_thread.Start()) m_bShutdown = true;
}

CAsioSocketIOModal::~CAsioSocketIOModal() {
  // Shutdown is a no-op when it has run before, so an owner may call it first.
  Shutdown();
}

unsigned CAsioSocketIOModal::IoThreadProc(ThreadUtil::CThread* pThread) {
  auto* pThis = static_cast<CAsioSocketIOModal*>(pThread->GetParam());
  // The work guard keeps run from returning while nothing is pending; only Shutdown's stop ends
  // this thread.
  pThis->m_ioService.run();
  return 0;
}

void CAsioSocketIOModal::Shutdown() {
  // The exchange lets exactly one call do the teardown; any later one returns at once.
  if (m_bShutdown.exchange(true)) return;
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::Shutdown()");
  // Handlers still pending when stop takes effect are not run, which is why no event follows
  // Shutdown.
  m_work.reset();
  m_ioService.stop();
  // Blocks until the I/O thread has left run, so calling this inside an event would wait on
  // itself.
  m_thread.Wait(platform::kInfinite);
  // The I/O thread is gone: what is left may be touched from here.
  boost::system::error_code ec;
  m_laterTimer.cancel();
  for (Timer& timer : m_timers) timer.cancel();
  m_resolver.cancel();
  m_sock.close(ec);
  // Set directly, so no state trace and no event are written.
  m_nState = ESS_DISCONNECTED;
}

template <class Fn>
bool CAsioSocketIOModal::RunOnIoThread(Fn&& fn) {
  // After Shutdown fn is not run, and the callers' results keep their defaults (false,
  // INVALID_SOCKET).
  if (m_bShutdown.load()) return false;
  // Posting and then waiting from the I/O thread itself would never finish, so a call made inside
  // an event runs at once.
  if (m_ioService.get_executor().running_in_this_thread()) {
    fn();
    return true;
  }
  std::promise<void> done;
  std::future<void> future = done.get_future();
  // Capturing by reference is safe because the caller blocks on the future until fn has run.
  asio::post(m_ioService, [&fn, &done] {
    fn();
    done.set_value();
  });
  future.wait();
  return true;
}

bool CAsioSocketIOModal::Connect(const std::string& strHost, uint16_t nPort) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::Connect()");
  bool bStarted = false;
  RunOnIoThread([&] { bStarted = DoConnect(strHost, nPort); });
  return bStarted;
}

bool CAsioSocketIOModal::DoConnect(const std::string& strHost, uint16_t nPort) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::DoConnect()");
  // Refused while connecting or connected; the delayed connect of ConnectLater also goes through
  // this check.
  if (m_nState.load() != ESS_DISCONNECTED) {
    Trace("CAsioSocketIOModal::DoConnect() : refused in state %d", m_nState.load());
    return false;
  }
  Trace("CAsioSocketIOModal::DoConnect() : %s:%u", strHost.c_str(), static_cast<unsigned>(nPort));
  boost::system::error_code ec;
  const tcp::resolver::results_type endpoints =
      m_resolver.resolve(tcp::v4(), strHost, std::to_string(nPort), ec);
  // An empty result still becomes an error, so the owner always hears of a failed resolution.
  if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
  if (ec) {
    TraceError("CAsioSocketIOModal::DoConnect()", ec);
    if (ISocketIOHost* pHost = Host()) pHost->OnConnectError(ec.value(), ec.message());
    return false;
  }
  // A new sequence number makes completions of any earlier socket stale.
  const uint64_t nSeq = ++m_nSocketSeq;
  // Cleared so that a flag left by an earlier timed-out attempt cannot relabel this attempt's
  // errors.
  m_bConnectTimedOut = false;
  ChangeState(ESS_CONNECTING);
  asio::async_connect(m_sock, endpoints,
                      [this, nSeq](const boost::system::error_code& error, const tcp::endpoint&) {
                        HandleConnect(nSeq, error);
                      });
  // Armed after the connect has started; a time-out of 0 arms nothing.
  ArmTimer(ETT_TIMEOUT_CONNECT, m_nConnectTimeoutMs.load());
  return true;
}

void CAsioSocketIOModal::HandleConnect(uint64_t nSeq, const boost::system::error_code& error) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::HandleConnect()");
  // A connect overtaken by a close or a newer connection is dropped without an event.
  if (nSeq != m_nSocketSeq) return;
  CancelTimer(ETT_TIMEOUT_CONNECT);
  if (error) {
    // The connect timer closes the socket, which ends the connect as
    // aborted; the owner hears of the time-out.
    const boost::system::error_code ec =
        m_bConnectTimedOut ? boost::system::error_code(asio::error::timed_out) : error;
    TraceError("CAsioSocketIOModal::HandleConnect()", ec);
    CloseSocket();
    ChangeState(ESS_DISCONNECTED);
    if (ISocketIOHost* pHost = Host()) pHost->OnConnectError(ec.value(), ec.message());
    return;
  }
  // The state changes before OnConnected, so the handler already sees Connected() true and may
  // Send.
  ChangeState(ESS_CONNECTED);
  if (ISocketIOHost* pHost = Host()) pHost->OnConnected();
  // The owner may have disconnected (or reconnected) inside OnConnected.
  if (nSeq == m_nSocketSeq && m_nState.load() == ESS_CONNECTED) StartRead();
}

bool CAsioSocketIOModal::ConnectLater(const std::string& strHost, uint16_t nPort,
                                      uint32_t nDelayMs) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::ConnectLater()");
  return RunOnIoThread([&] {
    Trace("CAsioSocketIOModal::ConnectLater() : %s:%u in %u ms", strHost.c_str(),
          static_cast<unsigned>(nPort), nDelayMs);
    // Converted in 64 bits: the largest uint32 count of milliseconds times 1000 does not fit in
    // 32.
    m_laterTimer.expires_after(std::chrono::microseconds(static_cast<int64_t>(nDelayMs) * 1000));
    // The host name is copied into the handler because the caller's string is gone by then;
    // expires_after aborts an earlier pending wait, which is how a second call replaces the first.
    m_laterTimer.async_wait([this, strHost, nPort](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      // The result is dropped: a refusal in another state is only traced, while a failed
      // resolution reaches the owner through OnConnectError.
      DoConnect(strHost, nPort);
    });
  });
}

void CAsioSocketIOModal::Disconnect() {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::Disconnect()");
  RunOnIoThread([this] {
    // A connect still in progress is not ended here.
    if (m_nState.load() != ESS_CONNECTED) return;
    boost::system::error_code ec;
    // A shutdown error is ignored; CloseSocket then bumps the sequence so that pending reads and
    // writes finish without events.
    m_sock.shutdown(tcp::socket::shutdown_both, ec);
    CloseSocket();
    ChangeState(ESS_DISCONNECTED);
    if (ISocketIOHost* pHost = Host()) pHost->OnDisconnected();
  });
}

bool CAsioSocketIOModal::Send(const std::string& strBuffer) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::Send()");
  // Checked before OnSend so that a shut-down model raises no event at all.
  if (m_bShutdown.load()) return false;
  std::string strData = strBuffer;
  // OnSend runs on the caller's thread, the one event that is not raised on the I/O thread.
  if (ISocketIOHost* pHost = Host()) pHost->OnSend(&strData);
  // Send doesn't wait: the buffer joins the queue on the I/O thread, and a write starts only when
  // none is in flight.
  asio::post(m_ioService, [this, strData = std::move(strData)]() mutable {
    m_deqSend.push_back(std::move(strData));
    if (!m_bWriting) StartWrite();
  });
  return true;
}

ISocketIOHost* CAsioSocketIOModal::GetOwner() {
  return m_pParent.load();
}

void CAsioSocketIOModal::SetOwner(ISocketIOHost* pOwner) {
  m_pParent = pOwner;
  // The trace follows every change of owner, including a change to null.
  if (m_pTrace) m_pTrace->Attach(pOwner);
}

bool CAsioSocketIOModal::Connected() {
  return m_nState.load() == ESS_CONNECTED;
}

bool CAsioSocketIOModal::AssignSocket(platform::SOCKET hSocket) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::AssignSocket()");
  bool bAssigned = false;
  const bool bRan = RunOnIoThread([&] {
    if (m_nState.load() != ESS_DISCONNECTED) {
      Trace("CAsioSocketIOModal::AssignSocket() : refused in state %d", m_nState.load());
      return;
    }
    boost::system::error_code ec;
    m_sock.assign(tcp::v4(), hSocket, ec);
    if (ec) {
      TraceError("CAsioSocketIOModal::AssignSocket()", ec);
      return;
    }
    // Adopting starts a new connection, so completions of any older socket become stale.
    ++m_nSocketSeq;
    bAssigned = true;
    ChangeState(ESS_CONNECTED);
    StartRead();
  });
  // The handle is closed on refusal, on a failed assign and after shutdown, so the model owns it
  // in every case.
  if (!bAssigned || !bRan) platform::CloseSocket(hSocket);
  return bAssigned;
}

platform::SOCKET CAsioSocketIOModal::NativeSocket() {
  platform::SOCKET hSocket = platform::INVALID_SOCKET;
  RunOnIoThread([&] {
    // Returns INVALID_SOCKET when the socket is closed or the model is shut down.
    if (m_sock.is_open()) hSocket = m_sock.native_handle();
  });
  return hSocket;
}

void CAsioSocketIOModal::StartRead() {
  ISocketIOHost* pHost = Host();
  // Asked before every read, so the owner may change the time-out between reads.
  const int nTimeout = pHost != nullptr ? pHost->GetRecvTimeout() : 0;
  if (nTimeout != 0 && nTimeout != -1) ArmTimer(ETT_TIMEOUT_RECV, static_cast<uint32_t>(nTimeout));
  const uint64_t nSeq = m_nSocketSeq;
  m_sock.async_read_some(asio::buffer(m_readBuffer),
                         [this, nSeq](const boost::system::error_code& ec, size_t nBytes) {
                           HandleRead(nSeq, ec, nBytes);
                         });
}

void CAsioSocketIOModal::HandleRead(uint64_t nSeq, const boost::system::error_code& ec,
                                    size_t nBytes) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::HandleRead()");
  if (nSeq != m_nSocketSeq) return;
  // Any completion, success or error, stops the receive time-out.
  CancelTimer(ETT_TIMEOUT_RECV);
  // End of file arrives here as an error as well; no further read is started and the state stays
  // ESS_CONNECTED.
  if (ec) {
    TraceError("CAsioSocketIOModal::HandleRead()", ec);
    if (ISocketIOHost* pHost = Host()) pHost->OnRecvError(ec.value(), ec.message());
    return;
  }
  // The same buffer is reused by the next read, so the pointer is valid only during OnReceived.
  if (ISocketIOHost* pHost = Host()) pHost->OnReceived(m_readBuffer.data(), nBytes);
  if (nSeq == m_nSocketSeq && m_nState.load() == ESS_CONNECTED) StartRead();
}

void CAsioSocketIOModal::StartWrite() {
  // Callers start a write only when the queue is not empty.
  m_bWriting = true;
  const uint64_t nSeq = m_nSocketSeq;
  // The handler owns the buffer: it must outlive the write even when the
  // queue is emptied by a Disconnect meanwhile.
  auto pBuffer = std::make_shared<std::string>(std::move(m_deqSend.front()));
  m_deqSend.pop_front();
  asio::async_write(m_sock, asio::buffer(*pBuffer),
                    [this, nSeq, pBuffer](const boost::system::error_code& ec, size_t nBytes) {
                      HandleWrite(nSeq, ec, nBytes);
                    });
  // Covers the whole async_write, which may take several partial writes.
  ArmTimer(ETT_TIMEOUT_SEND, m_nSendTimeoutMs.load());
}

void CAsioSocketIOModal::HandleWrite(uint64_t nSeq, const boost::system::error_code& ec,
                                     size_t nBytes) {
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::HandleWrite()");
  // A write of a connection that we closed ends without an event.
  if (nSeq != m_nSocketSeq) return;
  CancelTimer(ETT_TIMEOUT_SEND);
  m_bWriting = false;
  ISocketIOHost* pHost = Host();
  if (ec) {
    TraceError("CAsioSocketIOModal::HandleWrite()", ec);
    // A failed write discards every buffer still queued behind it.
    m_deqSend.clear();
    if (pHost != nullptr) pHost->OnSendError(ec.value(), ec.message());
    return;
  }
  if (pHost != nullptr) pHost->OnSent(nBytes);
  // OnSent may have sent more (already queued behind) or disconnected.
  if (!m_bWriting && !m_deqSend.empty()) StartWrite();
}

void CAsioSocketIOModal::ArmTimer(ETimerType eType, uint32_t nMs) {
  // 0 means no time-out: nothing is armed and the arm count stays as it was.
  if (nMs == 0) return;
  // For example, arming gives count 5 and a later cancel makes it 6, so an expiry already queued
  // with 5 is ignored.
  const uint64_t nArm = ++m_nTimerArm[eType];
  Timer& timer = m_timers[eType];
  timer.expires_after(std::chrono::milliseconds(nMs));
  timer.async_wait(
      [this, eType, nArm](const boost::system::error_code& ec) { HandleTimer(eType, nArm, ec); });
}

void CAsioSocketIOModal::CancelTimer(ETimerType eType) {
  ++m_nTimerArm[eType];
  m_timers[eType].cancel();
}

void CAsioSocketIOModal::HandleTimer(ETimerType eType, uint64_t nArm,
                                     const boost::system::error_code& ec) {
  // operation_aborted covers an ordinary cancel; the count check catches an expiry that was
  // already queued when the timer was cancelled or re-armed.
  if (ec == asio::error::operation_aborted || nArm != m_nTimerArm[eType]) return;
  CTraceScope scope(m_pTrace.get(), "CAsioSocketIOModal::HandleTimer()");
  ISocketIOHost* pHost = Host();
  switch (eType) {
    case ETT_TIMEOUT_RECV:
      Trace("CAsioSocketIOModal::HandleTimer() : ETT_TIMEOUT_RECV");
      // The read stays outstanding and no new receive timer is armed until the next read.
      if (pHost != nullptr) pHost->OnRecvTimeout();
      break;
    case ETT_TIMEOUT_SEND: {
      Trace("CAsioSocketIOModal::HandleTimer() : ETT_TIMEOUT_SEND");
      const boost::system::error_code timedOut = asio::error::timed_out;
      // The write itself goes on, and m_bWriting stays set until it completes.
      if (pHost != nullptr) pHost->OnSendError(timedOut.value(), timedOut.message());
      break;
    }
    case ETT_TIMEOUT_CONNECT:
      Trace("CAsioSocketIOModal::HandleTimer() : ETT_TIMEOUT_CONNECT");
      if (m_nState.load() != ESS_CONNECTED) {
        // Closing ends the outstanding connect, whose completion reports it.
        m_bConnectTimedOut = true;
        boost::system::error_code ignored;
        // The sequence is not bumped here, so HandleConnect still accepts the aborted completion
        // and reports it as timed_out.
        m_sock.close(ignored);
        ChangeState(ESS_DISCONNECTED);
      }
      break;
  }
}

void CAsioSocketIOModal::CloseSocket() {
  // Bumped before the close so that the completions it causes are ignored.
  ++m_nSocketSeq;
  boost::system::error_code ec;
  m_sock.close(ec);
  // Relies on the timer kinds being 0 to 2 in order.
  for (int eType = ETT_TIMEOUT_CONNECT; eType <= ETT_TIMEOUT_SEND; ++eType) {
    CancelTimer(static_cast<ETimerType>(eType));
  }
  m_deqSend.clear();
  // Cleared so that the next Send starts a write instead of waiting behind one that will never
  // complete.
  m_bWriting = false;
}

void CAsioSocketIOModal::ChangeState(int nState) {
  // The exchange returns the previous state; no trace is written when it did not change.
  const int nOld = m_nState.exchange(nState);
  if (nOld == nState) return;
  Trace("CAsioSocketIOModal::ChangeState() : State from %d to %d", nOld, nState);
}

void CAsioSocketIOModal::Trace(const char* pszFormat, ...) {
  if (!m_pTrace) return;
  va_list args;
  va_start(args, pszFormat);
  const std::string strLine = platform::FormatV(pszFormat, args);
  va_end(args);
  m_pTrace->WriteLine(strLine);
}

void CAsioSocketIOModal::TraceError(const char* pszMethod, const boost::system::error_code& ec) {
  // Gives "<method> error(<number>) <text>".
  Trace("%s error(%d) %s", pszMethod, ec.value(), ec.message().c_str());
}
