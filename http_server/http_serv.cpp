#include "http_server/http_serv.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/debug.h"
#include "platform/thread_pool.h"
#include "support/file_util.h"
#include "support/socket_util.h"
#include "support/string_util.h"

namespace {

const char kPage404[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not "
    "Found</title></head><body><h1>Not Found</h1><p>The requested URL $URL was not found on "
    "this server.</p><hr><address>HttpServ By TLVN</address></body></html>";
const char kPage500[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>500 Internal "
    "Server Error</title></head><body><h1>Internal Server Error</h1><p>The requested URL $URL "
    "led an error on this server.</p><hr><address>HttpServ By TLVN</address></body></html>";

// Where the servers of this process listen, so that a proxy can tell a
// connection to itself from one to another server.
std::mutex g_listeningMutex;
// Where this process's servers listen: an address (its family, then its 16
// bytes) and a port. Guarded by g_listeningMutex.
std::multiset<std::pair<std::string, uint16_t>> g_listening;

std::string EndpointAddress(const platform::IpAddress& address) {
  std::string key(1, address.m_bIPv6 ? '6' : '4');
  key.append(reinterpret_cast<const char*>(address.m_bytes), address.m_bIPv6 ? 16 : 4);
  return key;
}

// The wildcard address of `address`'s family, which answers on every address.
std::string WildcardOf(const platform::IpAddress& address) {
  platform::IpAddress any;
  any.m_bIPv6 = address.m_bIPv6;
  return EndpointAddress(any);
}

// The accept thread's argument: the server and its listening sockets.
struct AcceptArg {
  CHttpServ* server;
  std::vector<platform::SOCKET> listeners;
};

// True when the path has a ".." segment, also when its dots or separators are
// percent-encoded, so a file request can never leave the program's folder.
bool ClimbsOut(const std::string& path) {
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexDigitValue(path[i + 1]) >= 0 &&
        HexDigitValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigitValue(path[i + 1]) * 16 + HexDigitValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  size_t start = 0;
  for (size_t i = 0; i <= decoded.size(); ++i) {
    if (i == decoded.size() || decoded[i] == '/' || decoded[i] == '\\') {
      if (decoded.compare(start, i - start, "..") == 0 && i - start == 2) return true;
      start = i + 1;
    }
  }
  return false;
}

// "%s" stops at a NUL byte; header names and values are sent the same way.
std::string UpToNul(const std::string& text) {
  return std::string(text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// CHttpServConnection

CHttpServConnection::CHttpServConnection(CHttpServ* pServer, platform::SOCKET hSocket,
                                         const std::string& peerAddr, uint16_t nPeerPort,
                                         void* pUserData)
    : m_pServer(pServer),
      m_hSocket(hSocket),
      m_pszPeerAddr(peerAddr),
      m_nPeerPort(nPeerPort),
      m_pUserData(pUserData) {}

CHttpServConnection::~CHttpServConnection() {
  m_bStop = 1;
  m_thread.SetStop(true);
  m_thread.Wait(platform::kInfinite);
}

bool CHttpServConnection::Start() {
  m_thread.SetThreadProc(&CHttpServConnection::ReceiveProc);
  m_thread.SetParam(this);
  return m_thread.Start();
}

unsigned CHttpServConnection::ReceiveProc(ThreadUtil::CSysPoolThread* pThread) {
  auto* connection = static_cast<CHttpServConnection*>(pThread->GetParam());
  connection->ReceiveRequest();
  connection->CloseSocket();
  // Last touch of the connection on this thread: it may be deleted from here on.
  connection->m_pServer->RemoveConnection(connection);
  return 0;
}

void CHttpServConnection::ReceiveRequest() {
  if (m_bStop) return;
  std::string pending;
  pending.reserve(10240);
  bool haveHead = false;
  size_t scanned = 0;  // bytes of `pending` searched for the head's end
  uint32_t bodyLength = 0;
  char buffer[10240];
  // An accepted socket has its time-outs from the listening socket already.
  if (!m_bListenerOptions) {
    SetRecvTimeout(m_hSocket, kHttpIoTimeoutMs);
    SetSendTimeout(m_hSocket, kHttpIoTimeoutMs);
  }
  // The head has the I/O time-out to arrive whole, not per piece: a head
  // that trickles in a byte at a time would otherwise hold the thread.
  const auto headDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHttpIoTimeoutMs);
  for (;;) {
    if (!haveHead && !pending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            headDeadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || platform::WaitReadable(m_hSocket, static_cast<uint32_t>(left)) <= 0) return;
    }
    const int received = platform::Recv(m_hSocket, buffer, sizeof(buffer) - 1, 0);
    if (received < 1) return;
    pending.append(buffer, static_cast<size_t>(received));
    if (m_bStop) return;

    // Framing: a head ends at the first blank line; it is read as an origin
    // reads it, and its Content-Length gives the body that must follow.
    if (!haveHead) {
      const size_t end = pending.find("\r\n\r\n", scanned);
      if (end == std::string::npos) {
        if (pending.size() > kHttpMaxHeadBytes || m_bStop) return;
        scanned = pending.size() - std::min<size_t>(pending.size(), 3);
        continue;  // wait for more
      }
      ParseRequestHead(m_request, pending.substr(0, end));
      pending.erase(0, end + 4);
      haveHead = true;
      // Compared unsigned: a negative length counts as too large.
      const auto it = m_request.m_mapHeaders.find("Content-Length");
      if (it != m_request.m_mapHeaders.end() &&
          static_cast<uint32_t>(StringToInt(it->second)) > kHttpMaxBodyBytes) {
        return;
      }
      // A head that an origin could read otherwise, or a body framed some
      // other way, would be decided as one request and served as another.
      if (const int refused = ReadRequestHead(m_request.m_strHead, &m_reading)) {
        SendRaw(FramingErrorReply(refused));
        return;
      }
      bodyLength = m_reading.m_nContentLength;
      if (bodyLength > kHttpMaxBodyBytes) return;
    }
    if (pending.size() < bodyLength) {
      if (m_bStop) return;
      continue;  // wait for more
    }
    m_request.m_strBody = pending.substr(0, bodyLength);
    // Bytes beyond the body, a second request included, go with the connection.
    m_strNext = pending.substr(bodyLength);
    m_pServer->OnRequest(this);
    m_request = CHttpRequest();
    m_reading = CRequestReading();
    m_strNext.clear();
    return;
  }
}

std::string PlainTextReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string FramingErrorReply(int code) {
  if (code == 501) {
    return PlainTextReply("501 Not Implemented",
                          "Transfer-Encoding is not supported by this proxy.\n");
  }
  return PlainTextReply("400 Bad Request", "The request head can't be read as one request.\n");
}

std::string RedirectReply(const std::string& location) {
  return "HTTP/1.1 302 Moved Temporarily\r\nLocation: " + std::string(location.c_str()) +
         "\r\nConnection: close\r\n\r\n";
}

void CHttpServConnection::CloseSocket() {
  std::lock_guard<std::mutex> guard(m_socketMutex);
  if (m_hSocket != platform::INVALID_SOCKET) {
    platform::CloseSocket(m_hSocket);
    m_hSocket = platform::INVALID_SOCKET;
  }
}

void CHttpServConnection::Abort() {
  m_bStop = 1;
  std::lock_guard<std::mutex> guard(m_socketMutex);
  if (m_hSocket != platform::INVALID_SOCKET) platform::Shutdown(m_hSocket, platform::SD_BOTH);
}

bool CHttpServConnection::SendRaw(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // The pieces go to the kernel many at a time; every call but the last
    // says more follows, so it fills whole segments.
    const size_t batch = std::min(data.size() - sent,
                                  static_cast<size_t>(kHttpSendPiece) * platform::kMaxSendPieces);
    const bool last = sent + batch == data.size();
    const long n =
        platform::SendInPieces(m_hSocket, data.data() + sent, batch,
                               static_cast<size_t>(kHttpSendPiece), last ? 0 : platform::kMsgMore);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent == data.size();
}

bool CHttpServConnection::SendResponse(CHttpResponse* pResponse) {
  std::unique_ptr<CHttpResponse> response(pResponse);
  std::string head = "HTTP/1.1 " + response->m_strStatus + "\r\n";
  for (const auto& [name, value] : response->m_mapHeaders) {
    head += UpToNul(name) + ": " + UpToNul(value) + "\r\n";
  }
  if (!response->m_strBody.empty()) {
    head += "Content-Length: " + IntToString(static_cast<int>(response->m_strBody.size())) + "\r\n";
  }
  head += "\r\n";
  bool ok = SendRaw(head);
  if (ok && !response->m_strBody.empty()) ok = SendRaw(response->m_strBody);
  return ok;
}

// ---------------------------------------------------------------------------
// CHttpServ

CHttpServ::CHttpServ() {
  platform::IgnoreSigpipe();
}

CHttpServ::~CHttpServ() {
  Stop();
}

bool IsOwnListeningEndpoint(const platform::IpAddress& address, uint16_t portHost) {
  std::lock_guard<std::mutex> lock(g_listeningMutex);
  // A server on the wildcard address answers on every address of the machine.
  return g_listening.count({EndpointAddress(address), portHost}) != 0 ||
         g_listening.count({WildcardOf(address), portHost}) != 0;
}

bool IsOwnListeningEndpoint(uint32_t addrNet, uint16_t portHost) {
  platform::IpAddress address;
  std::memcpy(address.m_bytes, &addrNet, sizeof(addrNet));
  return IsOwnListeningEndpoint(address, portHost);
}

void CHttpServ::Unlist() {
  std::lock_guard<std::mutex> lock(g_listeningMutex);
  if (!m_bListed) return;
  for (const platform::IpAddress& addr : m_vecListenAddrs) {
    g_listening.erase(g_listening.find({EndpointAddress(addr), m_nPort}));
  }
  m_bListed = false;
}

void CHttpServ::Stop() {
  m_bStop = 1;
  Unlist();
  if (m_pAcceptThread) {
    m_pAcceptThread->Wait(platform::kInfinite);
    m_pAcceptThread.reset();
  }
  {
    CLockRerav guard(m_csConnections);
    for (CHttpServConnection* connection : m_listConnections) connection->Abort();
  }
  // A handler may be sending a message to a window of this thread: keep
  // delivering those while the connections finish.
  platform::WaitForEventPumpingSent(m_evNoneLive);
  // The last deleter set the event under m_liveMutex; taking it once more
  // makes sure that thread has let go of this object.
  std::lock_guard<std::mutex> guard(m_liveMutex);
}

bool CHttpServ::Start(uint16_t port, const std::string& address) {
  return Start(port, std::vector<std::string>{address}, nullptr, nullptr);
}

bool CHttpServ::Start(uint16_t port, const std::vector<std::string>& addresses,
                      std::string* pFailed, int* pError) {
  auto arg = std::make_unique<AcceptArg>(AcceptArg{this, {}});
  const auto fail = [&arg, pFailed, pError](const std::string& address, int error) {
    for (platform::SOCKET listener : arg->listeners) platform::CloseSocket(listener);
    if (pFailed != nullptr) *pFailed = address;
    if (pError != nullptr) *pError = error;
    return false;
  };
  if (addresses.empty() || (port == 0 && addresses.size() > 1)) return fail("", 0);
  std::vector<platform::IpAddress> listened;
  for (const std::string& address : addresses) {
    platform::IpAddress ip;
    if (!platform::ParseIpAddress(address, &ip)) return fail(address, 0);
    const platform::SOCKET listener = platform::CreateTcpSocket(ip.m_bIPv6);
    if (listener == platform::INVALID_SOCKET) return fail(address, platform::LastSocketError());
    arg->listeners.push_back(listener);
    // Accepted sockets take these over, so no call per connection sets them:
    // the receive and send time-outs, and no Nagle delay, since answers go out
    // in 1400-byte pieces that would otherwise wait for the client's
    // acknowledgement.
    if (platform::SetReuseAddr(listener, true) != 0 ||
        SetRecvTimeout(listener, kHttpIoTimeoutMs) != 0 ||
        SetSendTimeout(listener, kHttpIoTimeoutMs) != 0 || !SetNoDelay(listener, true) ||
        platform::BindTo(listener, ip, port) != 0 || platform::Listen(listener, 100) != 0) {
      return fail(address, platform::LastSocketError());
    }
    if (port == 0) port = GetLocalPort(listener);
    listened.push_back(ip);
  }
  m_nPort = port;
  {
    std::lock_guard<std::mutex> lock(g_listeningMutex);
    m_vecListenAddrs = listened;
    for (const platform::IpAddress& addr : m_vecListenAddrs) {
      g_listening.emplace(EndpointAddress(addr), m_nPort);
    }
    m_bListed = true;
  }
  {
    CLockRerav guard(m_csConnections);
    m_bReaping = true;
  }
  m_pAcceptThread = std::make_unique<ThreadUtil::CThread>(&CHttpServ::AcceptThreadProc, arg.get());
  if (!m_pAcceptThread->Start()) {
    m_pAcceptThread.reset();
    {
      CLockRerav guard(m_csConnections);
      m_bReaping = false;
    }
    Unlist();
    return fail("", platform::LastSocketError());
  }
  arg.release();  // the accept thread frees it
  return true;
}

unsigned CHttpServ::AcceptThreadProc(ThreadUtil::CThread* pThread) {
  std::unique_ptr<AcceptArg> arg(static_cast<AcceptArg*>(pThread->GetParam()));
  CHttpServ* server = arg->server;
  std::vector<platform::SOCKET>& listeners = arg->listeners;
  const int count = static_cast<int>(listeners.size());
  std::unique_ptr<bool[]> ready(new bool[listeners.size()]());
  if (!server->m_bStop) {
    for (;;) {
      const int readyCount = platform::SelectReadable(listeners.data(), ready.get(), count, 2000);
      if (readyCount < 0) break;
      for (int i = 0; i < count && readyCount > 0; ++i) {
        if (!ready[i]) continue;
        std::string peerAddr;
        uint16_t peerPort = 0;
        const platform::SOCKET client = platform::Accept(listeners[i], &peerAddr, &peerPort);
        if (client != platform::INVALID_SOCKET) {
          const int max = server->m_nMaxConnections.load();
          auto full = [server, max] {
            std::lock_guard<std::mutex> live(server->m_liveMutex);
            return max > 0 && server->m_nLive >= max;
          };
          // Connections that ended but wait to be deleted count no more.
          if (full()) server->ReapEnded(/*all=*/false);
          if (full()) {
            server->RefuseOverLimit(client);
          } else if (!server->RegisterConnection(client, peerAddr, peerPort, nullptr, true)) {
            platform::CloseSocket(client);
          }
        }
      }
      server->ReapEnded(/*all=*/false);
      if (server->m_bStop) break;
    }
  }
  // Nothing else releases the listening sockets once the server stops.
  for (platform::SOCKET listener : listeners) platform::CloseSocket(listener);
  server->ReapEnded(/*all=*/true);
  return 0;
}

void CHttpServ::RefuseOverLimit(platform::SOCKET hSocket) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 33\r\n"
      "Connection: close\r\n\r\nToo many connections; try again.\n";
  // Never waits: a client that does not read its answer just loses it.
  platform::Send(hSocket, kBusy, static_cast<int>(sizeof(kBusy) - 1), platform::kMsgDontWait);
  platform::CloseSocket(hSocket);
  ++m_nRefusedOverLimit;
  // One line a second at most, however hard the flood.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (m_nRefusedOverLimit == 1 || now - m_nLastLimitTraceMs >= 1000) {
    m_nLastLimitTraceMs = now;
    DebugTrace("CHttpServ::AcceptThreadProc() - %llu connections refused over the limit of %d",
               static_cast<unsigned long long>(m_nRefusedOverLimit), m_nMaxConnections.load());
  }
}

bool CHttpServ::AddConnection(platform::SOCKET hSocket, const std::string& peerAddr,
                              uint16_t nPeerPort, void* pUserData) {
  return RegisterConnection(hSocket, peerAddr, nPeerPort, pUserData, false);
}

bool CHttpServ::RegisterConnection(platform::SOCKET hSocket, const std::string& peerAddr,
                                   uint16_t nPeerPort, void* pUserData, bool bListenerOptions) {
  {
    std::lock_guard<std::mutex> live(m_liveMutex);
    if (m_nLive++ == 0) m_evNoneLive.Reset();
  }
  auto* connection = new CHttpServConnection(this, hSocket, peerAddr, nPeerPort, pUserData);
  connection->m_bListenerOptions = bListenerOptions;
  // Listed before its item starts, which unlists it at its end; the list's
  // lock is not held while the pool wakes a thread, so ending connections
  // don't wait for that.
  {
    CLockRerav guard(m_csConnections);
    connection->m_itListed = m_listConnections.insert(m_listConnections.end(), connection);
  }
  if (!connection->Start()) {
    // The pool refused the work item: nothing else would ever end this
    // connection.
    {
      CLockRerav guard(m_csConnections);
      m_listConnections.erase(connection->m_itListed);
    }
    delete connection;
    ConnectionDeleted();
    return false;
  }
  return true;
}

void CHttpServ::RemoveConnection(CHttpServConnection* pConnection) {
  {
    CLockRerav guard(m_csConnections);
    m_listConnections.erase(pConnection->m_itListed);
    // The accept thread wakes for every new connection anyway: deleting the
    // ended ones there costs no thread of its own.
    if (m_bReaping) {
      m_vecEnded.push_back(pConnection);
      return;
    }
  }
  // No accept thread: a short pool item deletes it (the pool never makes an
  // item wait for a busy thread). Should the pool refuse, a thread of its own
  // does the same.
  auto deleter = [this, pConnection] {
    delete pConnection;
    ConnectionDeleted();
  };
  if (!platform::QueueLongWorkItem(deleter)) std::thread(deleter).detach();
}

void CHttpServ::ReapEnded(bool all) {
  std::vector<CHttpServConnection*> ended;
  {
    CLockRerav guard(m_csConnections);
    ended.swap(m_vecEnded);
    if (all) m_bReaping = false;
  }
  std::vector<CHttpServConnection*> running;
  for (CHttpServConnection* connection : ended) {
    // An ended connection's item has only its completion left to signal: the
    // wait, when there is one, is short, and no handler code runs any more.
    if (all || connection->m_thread.Wait(0)) {
      delete connection;
      ConnectionDeleted();
    } else {
      running.push_back(connection);
    }
  }
  if (running.empty()) return;
  CLockRerav guard(m_csConnections);
  m_vecEnded.insert(m_vecEnded.end(), running.begin(), running.end());
}

void CHttpServ::ConnectionDeleted() {
  std::lock_guard<std::mutex> guard(m_liveMutex);
  if (--m_nLive == 0) m_evNoneLive.Set();
}

bool CHttpServ::OnRequest(CHttpServConnection* pConnection) {
  CHttpResponse* response = nullptr;
  if (m_hNotifyWnd != nullptr) {
    response = reinterpret_cast<CHttpResponse*>(
        platform::SendMessage(m_hNotifyWnd, WM_HTTPSERV_REQUEST,
                              reinterpret_cast<platform::WPARAM>(&pConnection->m_request), 0));
    if (response == nullptr) response = BuildResponse(pConnection->m_request, 500);
  } else {
    response = BuildResponse(pConnection->m_request, 0);
  }
  return pConnection->SendResponse(response);
}

CHttpResponse* CHttpServ::BuildResponse(const CHttpRequest& request, int code) {
  auto response = std::make_unique<CHttpResponse>();
  if (code == 0) {
    std::string dir = GetModuleDir();
    if (!dir.empty()) dir.pop_back();
    const std::string path = dir + request.m_strPath;
    if (!ClimbsOut(request.m_strPath) && FileExists(path) &&
        ReadFileToString(path, &response->m_strBody, "rb")) {
      response->m_strStatus = "200 OK";
    }
    if (response->m_strStatus.empty()) code = 404;
  }
  if (code == 404 || code == 500) {
    response->m_strStatus = code == 404 ? "404 Not Found" : "500 Internal Server Error";
    response->m_mapHeaders["Content-Type"] = "text/html; charset=iso-8859-1";
    response->m_strBody = code == 404 ? kPage404 : kPage500;
    const size_t at = response->m_strBody.find("$URL");
    if (at != std::string::npos) response->m_strBody.replace(at, 4, request.m_strPath);
  }
  return response.release();
}
