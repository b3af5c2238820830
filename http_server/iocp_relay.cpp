#include "http_server/iocp_relay.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sync.h"

namespace {

using platform::INVALID_SOCKET;
using platform::SOCKET;

// A stop packet that can't be queued leaves its worker waiting forever, so a
// transient refusal is tried again for a while.
constexpr int kStopPostAttempts = 200;
constexpr auto kStopPostRetryDelay = std::chrono::milliseconds(10);

void FreeContext(void* userData) {
  delete static_cast<CIoContext*>(userData);
}

bool IsSocket(SOCKET s) {
  uint16_t port = 0;
  return s != INVALID_SOCKET && platform::GetSockNamePort(s, &port) == 0;
}

}  // namespace

CIocpRelay::CIocpRelay() = default;

CIocpRelay::~CIocpRelay() {
  Stop();
  CLockRerav guard(m_lock);
  m_mapKeys.clear();
  m_vecKeys.clear();
}

bool CIocpRelay::Start() {
  std::lock_guard<std::mutex> guard(m_startStopMutex);
  if (m_hPort.IsOpen()) return true;
  if (!m_hPort.Create()) return false;
  auto pThread = std::make_unique<ThreadUtil::CThread>(&CIocpRelay::WorkerProc, this);
  pThread->SetName("CIocpRelay");
  if (!pThread->Start()) {
    m_hPort.Close(&FreeContext);
    return false;
  }
  m_vecThreads.push_back(std::move(pThread));
  return true;
}

void CIocpRelay::Stop() {
  std::lock_guard<std::mutex> guard(m_startStopMutex);
  if (!m_hPort.IsOpen()) return;
  for (size_t i = 0; i < m_vecThreads.size(); ++i) {
    for (int attempt = 0; attempt < kStopPostAttempts && m_hPort.PostStop() != 0; ++attempt) {
      std::this_thread::sleep_for(kStopPostRetryDelay);
    }
  }
  for (auto& pThread : m_vecThreads) pThread->Wait(platform::kInfinite);
  m_vecThreads.clear();
  // With no worker left, the port hands back every context still outstanding
  // once the kernel is done with its buffer.
  m_hPort.Close(&FreeContext);
  CLockRerav keysGuard(m_lock);
  m_mapKeys.clear();
  m_vecKeys.clear();  // also frees the sends still waiting in the keys
}

bool CIocpRelay::AddSocketPair(SOCKET a, SOCKET b) {
  CLockRerav guard(m_lock);
  if (!m_hPort.IsOpen()) return false;
  auto pKeyA = std::make_unique<CRelayKey>();
  auto pKeyB = std::make_unique<CRelayKey>();
  pKeyA->m_hSocket = a;
  pKeyA->m_hPeer = b;
  pKeyA->m_pPartner = pKeyB.get();
  pKeyB->m_hSocket = b;
  pKeyB->m_hPeer = a;
  pKeyB->m_pPartner = pKeyA.get();
  if (a != INVALID_SOCKET) m_mapKeys[a] = pKeyA.get();
  if (b != INVALID_SOCKET) m_mapKeys[b] = pKeyB.get();
  m_vecKeys.push_back(std::move(pKeyA));
  m_vecKeys.push_back(std::move(pKeyB));
  return IsSocket(b);
}

bool CIocpRelay::AddSocket(SOCKET s) {
  CLockRerav guard(m_lock);
  if (!m_hPort.IsOpen()) return false;
  auto pKey = std::make_unique<CRelayKey>();
  pKey->m_hSocket = s;
  if (s != INVALID_SOCKET) m_mapKeys[s] = pKey.get();
  m_vecKeys.push_back(std::move(pKey));
  return IsSocket(s);
}

CRelayKey* CIocpRelay::FindKeyLocked(SOCKET s) {
  if (s == INVALID_SOCKET) return nullptr;
  auto it = m_mapKeys.find(s);
  return it == m_mapKeys.end() ? nullptr : it->second;
}

void CIocpRelay::PostReceive(SOCKET s) {
  auto ctx = std::make_unique<CIoContext>();
  ctx->m_nOp = IO_OP_RECV;
  ctx->m_wsaBuf = {kIoBufferSize, ctx->m_buffer};
  CLockRerav guard(m_lock);
  ctx->m_pKey = FindKeyLocked(s);
  if (ctx->m_pKey == nullptr) return;
  // The context, and with it the buffer, must outlive the receive: it is
  // freed only when the worker has handled the completion, or by Stop.
  if (m_hPort.SubmitRecv(s, ctx->m_wsaBuf.buf, ctx->m_wsaBuf.len, ctx.get()) == 0) {
    ctx.release();
    ++m_nReceivesStarted;
  }
}

int CIocpRelay::PostSend(SOCKET s, const char* pData, int nLength) {
  if (nLength == 0 && pData != nullptr) {
    const size_t nText = std::strlen(pData);
    if (nText > static_cast<size_t>(kIoBufferSize)) return platform::kErrMsgSize;
    nLength = static_cast<int>(nText);
  }
  if (nLength < 0 || nLength > kIoBufferSize) return platform::kErrMsgSize;
  if (nLength > 0 && pData == nullptr) return platform::kErrInval;
  auto ctx = std::make_unique<CIoContext>();
  ctx->m_nOp = IO_OP_SEND;
  if (nLength > 0) std::memcpy(ctx->m_buffer, pData, static_cast<size_t>(nLength));
  ctx->m_wsaBuf = {static_cast<uint32_t>(nLength), ctx->m_buffer};
  CLockRerav guard(m_lock);
  CRelayKey* key = FindKeyLocked(s);
  if (key == nullptr || !m_hPort.IsOpen()) return platform::kErrBadF;
  ctx->m_pKey = key;
  if (key->m_bSending) {
    key->m_queSends.push_back(std::move(ctx));
    return WSA_IO_PENDING;
  }
  const int rc = StartSendLocked(std::move(ctx));
  return rc == 0 ? WSA_IO_PENDING : -rc;
}

int CIocpRelay::StartSendLocked(std::unique_ptr<CIoContext> ctx) {
  CRelayKey* key = ctx->m_pKey;
  // The context, and with it the data, must outlive the send: it is freed
  // only when the worker has handled the completion, or by Stop.
  const int rc =
      m_hPort.SubmitSend(key->m_hSocket, ctx->m_wsaBuf.buf, ctx->m_wsaBuf.len, ctx.get());
  if (rc == 0) {
    ++m_nSendsStarted;
    m_nSendBytesStarted += ctx->m_wsaBuf.len;
    ctx.release();
    key->m_bSending = true;
  }
  return rc;
}

void CIocpRelay::StartQueuedSendsLocked(CRelayKey* key) {
  // One send in flight per socket keeps the bytes in the order of the calls.
  while (!key->m_bSending && !key->m_queSends.empty()) {
    std::unique_ptr<CIoContext> ctx = std::move(key->m_queSends.front());
    key->m_queSends.pop_front();
    StartSendLocked(std::move(ctx));
  }
}

void CIocpRelay::OnSendCompleted(std::unique_ptr<CIoContext> ctx, int nBytes) {
  CLockRerav guard(m_lock);
  CRelayKey* key = ctx->m_pKey;
  key->m_bSending = false;
  const auto nWritten = static_cast<uint32_t>(nBytes);
  if (nWritten < ctx->m_wsaBuf.len && key->m_hSocket != INVALID_SOCKET) {
    // Written short: the rest goes before anything queued behind it.
    ctx->m_wsaBuf.buf += nWritten;
    ctx->m_wsaBuf.len -= nWritten;
    StartSendLocked(std::move(ctx));
  }
  StartQueuedSendsLocked(key);
}

void CIocpRelay::CloseOne(SOCKET s) {
  // A receive or send still outstanding holds the socket open in the kernel
  // past close; shutting it down first makes those complete and tells the
  // far end at once.
  platform::Shutdown(s, platform::SD_BOTH);
  platform::CloseSocket(s);
  ++m_nSocketsClosed;
}

void CIocpRelay::ClosePair(CRelayKey* key) {
  CLockRerav guard(m_lock);
  const SOCKET s = key->m_hSocket;
  const SOCKET peer = key->m_hPeer;
  if (s != INVALID_SOCKET) CloseOne(s);
  if (peer != INVALID_SOCKET && peer != s) CloseOne(peer);
  for (CRelayKey* pKey : {key, key->m_pPartner}) {
    if (pKey == nullptr) continue;
    for (SOCKET handle : {pKey->m_hSocket, pKey->m_hPeer}) {
      auto it = m_mapKeys.find(handle);
      if (it != m_mapKeys.end() && it->second == pKey) m_mapKeys.erase(it);
    }
    pKey->m_hSocket = INVALID_SOCKET;
    pKey->m_hPeer = INVALID_SOCKET;
    pKey->m_queSends.clear();
  }
}

unsigned CIocpRelay::WorkerProc(ThreadUtil::CThread* pThread) {
  return static_cast<CIocpRelay*>(pThread->GetParam())->RunWorker();
}

unsigned CIocpRelay::RunWorker() {
  for (;;) {
    void* pUserData = nullptr;
    int nResult = 0;
    if (!m_hPort.Wait(&pUserData, &nResult)) return 1;
    if (pUserData == nullptr) return 0;  // the stop packet
    std::unique_ptr<CIoContext> ctx(static_cast<CIoContext*>(pUserData));
    CRelayKey* key = ctx->m_pKey;
    if (ctx->m_nOp == IO_OP_SEND && nResult > 0) {
      OnSendCompleted(std::move(ctx), nResult);
      continue;
    }
    if (ctx->m_nOp == IO_OP_RECV && nResult > 0) {
      SOCKET s = INVALID_SOCKET;
      SOCKET peer = INVALID_SOCKET;
      {
        CLockRerav guard(m_lock);
        s = key->m_hSocket;
        peer = key->m_hPeer;
      }
      // The send takes a copy, so this buffer is done with once it returns.
      // A send that can't start ends only that data, as a failed send would.
      PostSend(peer, ctx->m_buffer, nResult);
      PostReceive(s);
      continue;
    }
    if (ctx->m_nOp != IO_OP_SEND && ctx->m_nOp != IO_OP_RECV) continue;
    // A zero-byte receive (the far end closed), a zero-byte send or a failed
    // operation ends the pair.
    ClosePair(key);
  }
}

bool CIocpRelay::IsStarted() const {
  return m_hPort.IsOpen();
}

size_t CIocpRelay::GetThreadCount() {
  std::lock_guard<std::mutex> guard(m_startStopMutex);
  return m_vecThreads.size();
}

size_t CIocpRelay::GetKeyCount() {
  CLockRerav guard(m_lock);
  return m_vecKeys.size();
}

CIocpRelay::Counters CIocpRelay::GetCountersForTesting() const {
  Counters counters;
  counters.nReceivesStarted = m_nReceivesStarted;
  counters.nSendsStarted = m_nSendsStarted;
  counters.nSendBytesStarted = m_nSendBytesStarted;
  counters.nSocketsClosed = m_nSocketsClosed;
  counters.nOutstanding = m_hPort.OutstandingCount();
  return counters;
}
