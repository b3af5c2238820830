// Pumps bytes between the two sockets of connected pairs in both directions
// on one completion port with one worker thread. Whatever arrives on one
// socket of a pair is written unchanged to the other until either side closes
// or fails; then both sockets are closed. It knows nothing about HTTP.
//
// A caller hands over two connected sockets with AddSocketPair and then calls
// PostReceive once for each of them; from then on the relay owns both.
//
// Each socket has at most one send in flight; later sends wait in its key and
// follow in the order they were issued. The next receive on a socket starts as
// soon as the send of its data has been issued, without waiting for it. A
// closed pair is shut down before it is closed, so the far ends see the end at
// once even while an operation on the pair is still outstanding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/completion_port.h"
#include "platform/net.h"
#include "support/thread_util.h"

inline constexpr int32_t IO_OP_SEND = 1;
inline constexpr int32_t IO_OP_RECV = 2;

// Every receive reads up to this many bytes; a send carries at most this many.
inline constexpr int kIoBufferSize = 8192;

// PostSend's result for a send that was started and completes later
// (WSA_IO_PENDING); every successful PostSend gives it.
inline constexpr int WSA_IO_PENDING = 997;

struct CRelayKey;

// A buffer descriptor as WSABUF: `buf` names the context's own buffer.
struct CIoBuf {
  uint32_t len = 0;
  char* buf = nullptr;
};

// One outstanding receive or send, from its start to its completion.
struct CIoContext {
  int32_t m_nOp = 0;  // IO_OP_SEND or IO_OP_RECV
  char m_buffer[kIoBufferSize] = {};
  // A receive's room, or the part of a send not yet written.
  CIoBuf m_wsaBuf;
  // The key of the socket the operation runs on; the kernel carries no key,
  // so the context does.
  CRelayKey* m_pKey = nullptr;
};

// The completion key of one socket, one per direction of a pair: {a, b} for a
// and {b, a} for b. Only ever touched under the relay's m_lock.
struct CRelayKey {
  platform::SOCKET m_hSocket = platform::INVALID_SOCKET;
  // Where data received on m_hSocket goes; INVALID_SOCKET for a single socket.
  platform::SOCKET m_hPeer = platform::INVALID_SOCKET;
  // The key of the other direction, null for a single socket. Closing the
  // pair through either key marks both closed, so each socket is closed once.
  CRelayKey* m_pPartner = nullptr;
  // Sends issued on m_hSocket while an earlier one is still in flight wait
  // here: the kernel does not keep several outstanding sends on one socket
  // in the order they were issued.
  std::deque<std::unique_ptr<CIoContext>> m_queSends;
  bool m_bSending = false;
};

class CIocpRelay {
 public:
  CIocpRelay();
  // Stop. Relayed sockets that are still open stay open.
  ~CIocpRelay();
  CIocpRelay(const CIocpRelay&) = delete;
  CIocpRelay& operator=(const CIocpRelay&) = delete;

  // Creates the port and one worker thread. True at once when already
  // started. False when the port or the thread can't be created; the relay
  // stays stopped then.
  bool Start();
  // Stops and joins every worker, cancels the operations still outstanding
  // and frees their contexts, frees every key and closes the port. Relayed
  // sockets are not closed. Does nothing when stopped. Not from a worker.
  void Stop();

  // Keys {a, b} and {b, a}. False when the relay is not started (no keys are
  // kept then) or b is not a socket; the keys stay until Stop either way.
  bool AddSocketPair(platform::SOCKET a, platform::SOCKET b);
  // The single-socket form: key {s, INVALID_SOCKET}; data received on s is
  // dropped. False when not started (no key is kept) or s is not a socket.
  bool AddSocket(platform::SOCKET s);

  // Starts a receive of up to kIoBufferSize bytes on s. Nothing happens when
  // s has no key (never added, or its pair already closed) or the receive
  // can't be started.
  void PostReceive(platform::SOCKET s);
  // Starts a send of nLength bytes of pData on s; nLength 0 takes pData as a
  // NUL-terminated text. WSA_IO_PENDING when started or queued behind a send
  // still in flight on s. Otherwise an errno value, and nothing is sent:
  // platform::kErrMsgSize for more than kIoBufferSize bytes,
  // platform::kErrBadF when s has no key or the relay is stopped.
  int PostSend(platform::SOCKET s, const char* pData, int nLength);

  // The worker thread's procedure; the thread's parameter is the relay.
  // Returns 0 when told to stop, 1 when the port can no longer be waited on.
  static unsigned WorkerProc(ThreadUtil::CThread* pThread);

  bool IsStarted() const;
  size_t GetThreadCount();
  size_t GetKeyCount();

  struct Counters {
    uint64_t nReceivesStarted = 0;
    uint64_t nSendsStarted = 0;  // each part of a send that the kernel wrote short counts again
    uint64_t nSendBytesStarted = 0;
    uint64_t nSocketsClosed = 0;
    size_t nOutstanding = 0;  // operations started whose completion is not handled yet
  };
  Counters GetCountersForTesting() const;

 private:
  unsigned RunWorker();
  CRelayKey* FindKeyLocked(platform::SOCKET s);
  // Starts the send of ctx on its key's socket: 0, or -errno when it can't be
  // started (the context is freed then).
  int StartSendLocked(std::unique_ptr<CIoContext> ctx);
  void StartQueuedSendsLocked(CRelayKey* key);
  void OnSendCompleted(std::unique_ptr<CIoContext> ctx, int nBytes);
  void ClosePair(CRelayKey* key);
  void CloseOne(platform::SOCKET s);

  platform::CompletionPort m_hPort;
  std::mutex m_startStopMutex;  // serialises Start and Stop; guards m_vecThreads
  std::vector<std::unique_ptr<ThreadUtil::CThread>> m_vecThreads;

  CLock m_lock;  // guards m_vecKeys, m_mapKeys and everything in the keys
  std::vector<std::unique_ptr<CRelayKey>> m_vecKeys;  // in creation order, freed only by Stop
  std::unordered_map<platform::SOCKET, CRelayKey*>
      m_mapKeys;  // the key each open socket was added with

  std::atomic<uint64_t> m_nReceivesStarted{0};
  std::atomic<uint64_t> m_nSendsStarted{0};
  std::atomic<uint64_t> m_nSendBytesStarted{0};
  std::atomic<uint64_t> m_nSocketsClosed{0};
};
