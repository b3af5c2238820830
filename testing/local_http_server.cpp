/*
 * Runs a small HTTP server for tests on a local socket. The constructor binds and listens, then an
 * accept thread polls every 50 ms and starts one handler thread per connection; each handler gets
 * a LocalConnection, and the server keeps that connection's Shared state in m_connections in
 * accept order. Handlers read through ReceiveMore, which buffers pending bytes and also records
 * every byte for Received. The server counts returned handlers for WaitForFinished. The destructor
 * first stops accepting, then marks each connection as stopping, shuts its socket down and wakes
 * Sleep, so every handler returns and can be joined. SilentEndpoint fills a listen queue so that
 * later connection attempts stay pending.
 */
#include "testing/local_http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace testing_support {

// The state that the server's destructor reaches from outside the handler's
// thread: it must wake a handler blocked in a read, a write or a sleep.
struct LocalConnection::Shared {
  std::mutex mutex;  // guards all members
  std::condition_variable cv;
  // Only the handler's thread changes it, but Close and Reset do so under the lock because the
  // destructor reads it from another thread.
  int socket = platform::INVALID_SOCKET;  // written only by the handler's thread
  // Set by the server's destructor; ReceiveMore and Sleep check it so that a handler returns.
  bool stopping = false;
  // Every byte ever received, kept for Received; unlike the pending buffer, reads never remove
  // anything from it.
  std::string received;
};

namespace {

// How often the accept thread looks at the stop request.
constexpr uint32_t kAcceptPollMs = 50;

// Only A to Z change; every other byte, including non-ASCII ones, stays as it is.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The Content-Length value of a head, 0 when there is none.
size_t ContentLength(const std::string& head) {
  // Lowercasing keeps the length, so a position found in lower is the same position in head. The
  // leading CRLF keeps the search to header lines, and strtoull reads "Content-Length: 12" as 12
  // and a non-number as 0.
  const std::string lower = LowerAscii(head);
  const std::string name = "\r\ncontent-length:";
  const size_t at = lower.find(name);
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(head.c_str() + at + name.size(), nullptr, 10));
}

}  // namespace

LocalConnection::LocalConnection(std::shared_ptr<Shared> shared, int index, uint16_t peerPort)
    : m_shared(std::move(shared)), m_nIndex(index), m_nPeerPort(peerPort) {}

// Returns false when the server is stopping, the socket is closed, no data comes within the read
// timeout, or Recv reports an error or an orderly close. A negative timeout becomes 0, which is a
// single poll.
bool LocalConnection::ReceiveMore() {
  const int s = m_shared->socket;  // only this thread changes it
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->stopping) return false;
  }
  if (s == platform::INVALID_SOCKET) return false;
  // WaitReadable gives 1 only when data or a close can be read; a timeout or an error ends the
  // read.
  if (platform::WaitReadable(s, static_cast<uint32_t>(std::max(m_nReadTimeoutMs, 0))) != 1)
    return false;
  char buffer[16384];
  const int n = platform::Recv(s, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  m_strPending.append(buffer, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->received.append(buffer, static_cast<size_t>(n));
  return true;
}

// On success the result includes the delimiter, and the bytes after it stay pending for the next
// read. On failure everything pending is handed out instead.
bool LocalConnection::ReadUntil(const std::string& delimiter, std::string* out) {
  size_t searchFrom = 0;
  for (;;) {
    const size_t at = m_strPending.find(delimiter, searchFrom);
    if (at != std::string::npos) {
      *out = m_strPending.substr(0, at + delimiter.size());
      m_strPending.erase(0, at + delimiter.size());
      return true;
    }
    // A delimiter cut between two receives starts at most this far back.
    searchFrom =
        m_strPending.size() >= delimiter.size() ? m_strPending.size() - delimiter.size() + 1 : 0;
    if (!ReceiveMore()) {
      *out = std::move(m_strPending);
      m_strPending.clear();
      return false;
    }
  }
}

// Bytes beyond count stay pending; on failure the partial data goes to *out and false is returned.
bool LocalConnection::ReadBytes(size_t count, std::string* out) {
  while (m_strPending.size() < count) {
    if (!ReceiveMore()) {
      *out = std::move(m_strPending);
      m_strPending.clear();
      return false;
    }
  }
  *out = m_strPending.substr(0, count);
  m_strPending.erase(0, count);
  return true;
}

// Reads until ReceiveMore fails, whether from an orderly close, the read timeout or the server
// stopping.
std::string LocalConnection::ReadToClose() {
  while (ReceiveMore()) {
  }
  std::string all = std::move(m_strPending);
  m_strPending.clear();
  return all;
}

// The body is read only by Content-Length, so a request without that header is complete with an
// empty body.
bool LocalConnection::ReadRequest(std::string* head, std::string* body) {
  body->clear();
  if (!ReadHead(head)) return false;
  const size_t length = ContentLength(*head);
  return length == 0 || ReadBytes(length, body);
}

bool LocalConnection::Write(const std::string& bytes) {
  const int s = m_shared->socket;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Sends pieces of at most 1 MiB, so the length always fits in int; the loop also resumes after
    // a partial send.
    const size_t piece = std::min<size_t>(bytes.size() - sent, 1 << 20);
    const int n = platform::Send(s, bytes.data() + sent, static_cast<int>(piece), 0);
    // On failure some bytes may already have been sent.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for ms milliseconds, but returns early once the server sets stopping.
void LocalConnection::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(m_shared->mutex);
  m_shared->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_shared->stopping; });
}

void LocalConnection::ShutdownWrite() {
  if (m_shared->socket != platform::INVALID_SOCKET)
    platform::Shutdown(m_shared->socket, platform::SD_SEND);
}

void LocalConnection::Close() {
  // Closed under the lock, so that the server never shuts down a descriptor
  // number that has been reused meanwhile.
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (m_shared->socket == platform::INVALID_SOCKET) return;
  platform::CloseSocket(m_shared->socket);
  m_shared->socket = platform::INVALID_SOCKET;
}

// AbortiveClose makes the peer see a reset rather than an orderly end of stream.
void LocalConnection::Reset() {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (m_shared->socket == platform::INVALID_SOCKET) return;
  platform::AbortiveClose(m_shared->socket);
  m_shared->socket = platform::INVALID_SOCKET;
}

// Port 0 picks a free port, which is written to *boundPort. After any failure the socket is closed
// and INVALID_SOCKET is returned.
int ListenOn(const std::string& address, uint16_t port, int backlog, uint16_t* boundPort) {
  platform::IpAddress listenAddress;
  if (!platform::ParseIpAddress(address, &listenAddress)) return platform::INVALID_SOCKET;
  const platform::SOCKET s = platform::CreateTcpSocket(listenAddress.m_bIPv6);
  if (s == platform::INVALID_SOCKET) return s;
  if (platform::BindTo(s, listenAddress, port) != 0 || platform::Listen(s, backlog) != 0 ||
      platform::GetSockNamePort(s, boundPort) != 0) {
    platform::CloseSocket(s);
    return platform::INVALID_SOCKET;
  }
  return s;
}

std::vector<platform::IpAddress> Addresses(std::initializer_list<const char*> texts) {
  std::vector<platform::IpAddress> out;
  for (const char* text : texts) {
    platform::IpAddress address;
    // A text that cannot be parsed fails the test, but its default address is still appended.
    EXPECT_TRUE(platform::ParseIpAddress(text, &address)) << text;
    out.push_back(address);
  }
  return out;
}

LocalHttpServer::LocalHttpServer(Handler handler, const std::string& address, uint16_t port)
    : m_handler(std::move(handler)) {
  // Writing to a peer that has gone then fails with an error instead of raising SIGPIPE.
  platform::IgnoreSigpipe();
  // An IPv6 literal gets brackets in the URL host, for example "::1" becomes "[::1]".
  m_strHost = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  m_hListen = ListenOn(address, port, 64, &m_nPort);
  if (m_hListen == platform::INVALID_SOCKET) {
    // A server that could not listen reports port 0 and starts no accept thread.
    m_nPort = 0;
    return;
  }
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  m_bStop = true;
  // Joining the accept thread first means m_threads and m_connections grow no more.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  // No thread is added any more; wake every handler that still waits.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The threads are moved out and joined after the lock is released, because each handler takes
    // m_mutex after it returns in order to count its finish.
    threads = std::move(m_threads);
    for (const auto& shared : m_connections) {
      std::lock_guard<std::mutex> connLock(shared->mutex);
      shared->stopping = true;
      // The shutdown wakes a handler blocked in a read or write; it happens under the connection
      // lock, so Close cannot free the descriptor number in between.
      if (shared->socket != platform::INVALID_SOCKET)
        platform::Shutdown(shared->socket, platform::SD_BOTH);
      shared->cv.notify_all();
    }
  }
  for (std::thread& t : threads) t.join();
  if (m_hListen != platform::INVALID_SOCKET) platform::CloseSocket(m_hListen);
}

std::string LocalHttpServer::Url(const std::string& path) const {
  return "http://" + Authority() + path;
}

int LocalHttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_connections.size());
}

std::string LocalHttpServer::Received(int index) const {
  std::shared_ptr<LocalConnection::Shared> shared;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index with no connection gives an empty string.
    if (index < 0 || index >= static_cast<int>(m_connections.size())) return std::string();
    shared = m_connections[static_cast<size_t>(index)];
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->received;
}

bool LocalHttpServer::WaitForFinished(int count, int ms) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // True once at least count handlers have returned, false when ms passes first.
  return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_nFinished >= count; });
}

LocalHttpServer::Handler LocalHttpServer::FixedResponse(std::string raw) {
  // The raw bytes are sent exactly as given, so they alone decide the status and the framing; the
  // result of reading the request is ignored.
  return [raw = std::move(raw)](LocalConnection& conn) {
    std::string head;
    std::string body;
    conn.ReadRequest(&head, &body);
    conn.Write(raw);
    conn.Close();
  };
}

void LocalHttpServer::AcceptLoop() {
  while (!m_bStop) {
    const int ready = platform::WaitReadable(m_hListen, kAcceptPollMs);
    // An error on the listening socket ends accepting for good; a failed Accept only skips that
    // connection.
    if (ready < 0) return;
    if (ready == 0) continue;
    uint16_t peerPortNet = 0;
    const platform::SOCKET s = platform::Accept(m_hListen, nullptr, &peerPortNet);
    if (s == platform::INVALID_SOCKET) continue;
    auto shared = std::make_shared<LocalConnection::Shared>();
    shared->socket = s;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is taken and the entry added under one lock, so index matches the connection's
    // position for Received.
    const int index = static_cast<int>(m_connections.size());
    m_connections.push_back(shared);
    m_threads.emplace_back([this, shared, index, peerPortNet] {
      // The peer port arrives in network byte order and is converted here.
      LocalConnection conn(shared, index, platform::Ntohs(peerPortNet));
      m_handler(conn);
      // Closed after the handler returns whether or not the handler closed it already; a second
      // Close does nothing.
      conn.Close();
      std::lock_guard<std::mutex> serverLock(m_mutex);
      ++m_nFinished;
      m_cv.notify_all();
    });
  }
}

// Listens with a backlog of 0 and then makes up to 16 non-blocking connects that are never
// accepted.
SilentEndpoint::SilentEndpoint(const std::string& address) {
  platform::IpAddress listenAddress;
  uint16_t port = 0;
  m_hListen = ListenOn(address, 0, 0, &port);
  if (m_hListen == platform::INVALID_SOCKET || !platform::ParseIpAddress(address, &listenAddress)) {
    return;
  }
  // Connections that are never accepted fill the queue; once one no longer
  // completes, the kernel drops every further connection request.
  for (int i = 0; i < 16; ++i) {
    const platform::SOCKET s = platform::CreateNonBlockingTcpSocket(listenAddress.m_bIPv6);
    if (s == platform::INVALID_SOCKET) return;
    m_fillers.push_back(s);
    // A connect that completes at once has taken a queue slot, so filling goes on.
    if (platform::ConnectTo(s, listenAddress, port) == 0) continue;
    // A connect still pending after 300 ms shows the queue is full, so only then is the port
    // published for tests.
    if (platform::WaitWritable(s, 300) == 0) {
      m_nPort = port;
      return;
    }
  }
}

SilentEndpoint::~SilentEndpoint() {
  // Closing the fillers and the listener releases the queue slots and the port.
  for (const platform::SOCKET s : m_fillers) platform::CloseSocket(s);
  if (m_hListen != platform::INVALID_SOCKET) platform::CloseSocket(m_hListen);
}

}  // namespace testing_support
