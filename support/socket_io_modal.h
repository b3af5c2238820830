// An asynchronous TCP client connection on Boost.Asio, split into a transport
// (ISocketIOModal, implemented by CAsioSocketIOModal) and an owner that
// receives its events (ISocketIOHost, implemented by clients such as
// CTcpClient). Every event is raised on the model's own I/O thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net.h"
#include "support/thread_util.h"

class ISocketIOHost;

// Where a socket model writes its method traces. The debug logger of the
// logging library implements it; the model lives below that library and
// knows it only through this interface. Called from any thread: an
// implementation serialises its own lines.
class ISocketIOTrace {
 public:
  virtual ~ISocketIOTrace() = default;
  // Told the model's owner whenever the model gets one.
  virtual void Attach(ISocketIOHost* pOwner) = 0;
  // One line; the implementation appends the line feed.
  virtual void WriteLine(const std::string& strText) = 0;
};

// Writes "!!! <method> enter" at once and "!!! <method> leave" when it goes
// out of scope, so a trace shows how far each call got. A null trace writes
// nothing.
class CTraceScope {
 public:
  CTraceScope(ISocketIOTrace* pTrace, const char* pszMethod);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;

 private:
  ISocketIOTrace* m_pTrace;
  const char* m_pszMethod;
};

enum ESocketState {
  ESS_DISCONNECTED = 0,
  ESS_CONNECTING = 1,
  ESS_CONNECTED = 2,
};

enum ETimerType {
  ETT_TIMEOUT_CONNECT = 0,
  ETT_TIMEOUT_RECV = 1,
  ETT_TIMEOUT_SEND = 2,
};

// The events of a connection. All are called on the model's I/O thread, one
// at a time; a handler may call the model back (Send, Disconnect, ...).
// Errors come as the system's error number and its text.
class ISocketIOHost {
 public:
  virtual ~ISocketIOHost() = default;
  virtual void OnConnected() = 0;
  // Resolution failed, the connect was refused or it timed out.
  virtual void OnConnectError(int nError, const std::string& strError) = 0;
  // Bytes that arrived; the pointer is valid during the call only.
  virtual void OnReceived(const char* pData, size_t nSize) = 0;
  // The read failed or the peer closed (end of file); no further read is
  // posted, the connection stays ESS_CONNECTED until Disconnect.
  virtual void OnRecvError(int nError, const std::string& strError) = 0;
  // Offered every buffer in the caller's thread of Send, before it is queued;
  // the host may change it.
  virtual void OnSend(std::string* pBuffer) = 0;
  virtual void OnSent(size_t nBytes) = 0;
  // The write failed or did not finish within the send time-out.
  virtual void OnSendError(int nError, const std::string& strError) = 0;
  // No byte arrived within GetRecvTimeout; the read stays outstanding.
  virtual void OnRecvTimeout() = 0;
  // After a Disconnect of a connected model.
  virtual void OnDisconnected() = 0;
  // Asked before each read: the receive time-out in milliseconds; 0 or -1
  // for none.
  virtual int GetRecvTimeout() = 0;
};

class ISocketIOModal {
 public:
  virtual ~ISocketIOModal() = default;
  virtual bool Connect(const std::string& strHost, uint16_t nPort) = 0;
  virtual bool ConnectLater(const std::string& strHost, uint16_t nPort, uint32_t nDelayMs) = 0;
  virtual void Disconnect() = 0;
  virtual bool Send(const std::string& strBuffer) = 0;
  virtual ISocketIOHost* GetOwner() = 0;
  virtual void SetOwner(ISocketIOHost* pOwner) = 0;
  virtual bool Connected() = 0;
};

// The calls may come from any thread; the socket itself is touched only on
// the I/O thread, and Connect, ConnectLater, Disconnect, AssignSocket and
// NativeSocket wait for it to have done their part (so don't call them while
// holding a lock that an event handler takes). The destructor and Shutdown
// must not run on the I/O thread, that is, not inside an event.
class CAsioSocketIOModal : public ISocketIOModal {
 public:
  static constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
  static constexpr uint32_t kDefaultSendTimeoutMs = 30000;
  static constexpr size_t kReadBufferSize = 8192;

  // Starts the I/O thread. Takes ownership of `pTrace` (null: no traces) and
  // attaches it to `pParent`.
  explicit CAsioSocketIOModal(ISocketIOHost* pParent,
                              std::unique_ptr<ISocketIOTrace> pTrace = nullptr);
  // Shutdown, then the socket is closed without an event.
  ~CAsioSocketIOModal() override;
  CAsioSocketIOModal(const CAsioSocketIOModal&) = delete;
  CAsioSocketIOModal& operator=(const CAsioSocketIOModal&) = delete;

  // Resolves the host (a failure raises OnConnectError) and starts the
  // connect: ESS_CONNECTING, then OnConnected or OnConnectError. True when
  // the connect was started; false when resolution failed, the model was not
  // ESS_DISCONNECTED (nothing happens then) or it is shut down.
  bool Connect(const std::string& strHost, uint16_t nPort) override;
  // Connect after `nDelayMs`; the model stays ESS_DISCONNECTED meanwhile. A
  // second call replaces a pending one. False once shut down.
  bool ConnectLater(const std::string& strHost, uint16_t nPort, uint32_t nDelayMs) override;
  // When connected: shut down and close the socket, drop the unsent buffers,
  // ESS_DISCONNECTED, OnDisconnected. Operations still outstanding end
  // without an event. Otherwise nothing.
  void Disconnect() override;
  // OnSend, then queues the buffer; buffers go out one after another in the
  // order of the calls. False (no OnSend) once shut down.
  bool Send(const std::string& strBuffer) override;
  ISocketIOHost* GetOwner() override;
  void SetOwner(ISocketIOHost* pOwner) override;
  bool Connected() override;

  // Adopts a connected native socket (the model takes ownership): a model
  // that is ESS_DISCONNECTED becomes ESS_CONNECTED and starts reading. False,
  // with the socket closed, in any other state or when it can't be adopted.
  bool AssignSocket(platform::SOCKET hSocket);
  // The open socket, or INVALID_SOCKET.
  platform::SOCKET NativeSocket();
  int GetState() const { return m_nState.load(); }

  // 0: no time-out. Read when a connect or write starts.
  void SetConnectTimeout(uint32_t nMs) { m_nConnectTimeoutMs = nMs; }
  void SetSendTimeout(uint32_t nMs) { m_nSendTimeoutMs = nMs; }

  // Ends the I/O thread: no event is raised after it returns, and later calls
  // do nothing. An owner that derives its handlers calls it (directly or
  // through its own Close) first in its destructor, before its members go.
  void Shutdown();

 private:
  using tcp = boost::asio::ip::tcp;
  using Timer = boost::asio::steady_timer;

  static unsigned IoThreadProc(ThreadUtil::CThread* pThread);

  // Runs `fn` on the I/O thread and waits for it; inline when already there.
  template <class Fn>
  bool RunOnIoThread(Fn&& fn);

  bool DoConnect(const std::string& strHost, uint16_t nPort);
  void HandleConnect(uint64_t nSeq, const boost::system::error_code& ec);
  void StartRead();
  void HandleRead(uint64_t nSeq, const boost::system::error_code& ec, size_t nBytes);
  void StartWrite();
  void HandleWrite(uint64_t nSeq, const boost::system::error_code& ec, size_t nBytes);
  void ArmTimer(ETimerType eType, uint32_t nMs);
  void CancelTimer(ETimerType eType);
  void HandleTimer(ETimerType eType, uint64_t nArm, const boost::system::error_code& ec);
  void CloseSocket();
  void ChangeState(int nState);
  void Trace(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  void TraceError(const char* pszMethod, const boost::system::error_code& ec);
  ISocketIOHost* Host() const { return m_pParent.load(); }

  std::atomic<ISocketIOHost*> m_pParent;
  std::unique_ptr<ISocketIOTrace> m_pTrace;
  boost::asio::io_context m_ioService;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  tcp::socket m_sock;
  tcp::resolver m_resolver;
  // One timer per kind, so that a receive time-out and a send time-out can
  // run at the same time; m_nTimerArm tells a stale expiry (one that was
  // already queued when the timer was re-armed or cancelled) from a live one.
  std::array<Timer, 3> m_timers;
  std::array<uint64_t, 3> m_nTimerArm{};
  Timer m_laterTimer;  // the delay of ConnectLater
  std::atomic<int> m_nState{ESS_DISCONNECTED};
  std::atomic<uint32_t> m_nConnectTimeoutMs{kDefaultConnectTimeoutMs};
  std::atomic<uint32_t> m_nSendTimeoutMs{kDefaultSendTimeoutMs};

  // I/O thread only. m_nSocketSeq changes whenever the socket is closed by us
  // or a new connection starts, so completions of an earlier one are ignored.
  uint64_t m_nSocketSeq = 0;
  bool m_bConnectTimedOut = false;
  std::array<char, kReadBufferSize> m_readBuffer{};
  std::deque<std::string> m_deqSend;  // waiting behind the write in flight
  bool m_bWriting = false;            // a write is in flight

  std::atomic<bool> m_bShutdown{false};
  ThreadUtil::CThread m_thread;  // runs m_ioService
};
