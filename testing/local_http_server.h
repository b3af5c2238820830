// A scripted TCP server on a loopback address for tests (127.0.0.1 unless
// told otherwise, ::1 included): an origin (or any peer) whose every byte,
// pause and close a test controls. It listens on a port that the system
// picks (or the one given), serves each connection on its own thread through a handler
// that the test gives, records what each connection received, and stops by
// itself: the destructor wakes blocked reads and sleeps, and joins every
// thread before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace testing_support {

// A listening TCP socket on `address` (IPv4 or IPv6 text) and `port` (0: one
// the system chooses) with `backlog`, its port into *boundPort; -1 when it
// could not be had.
int ListenOn(const std::string& address, uint16_t port, int backlog, uint16_t* boundPort);

// Addresses from their texts (IPv4 or IPv6, without brackets), in order; a
// text that is no address fails the calling test.
std::vector<platform::IpAddress> Addresses(std::initializer_list<const char*> texts);

// What a handler does with one accepted connection. Reads wait at most the
// read time-out (10 s unless changed), so a test whose client goes quiet ends.
class LocalConnection {
 public:
  // Reads until `delimiter` has arrived and gives the bytes up to and
  // including it; bytes after it stay for the next read. False when the peer
  // closed, the time-out passed or the server is stopping first: *out then
  // holds what did arrive.
  bool ReadUntil(const std::string& delimiter, std::string* out);
  // ReadUntil the blank line that ends an HTTP head.
  bool ReadHead(std::string* head) { return ReadUntil("\r\n\r\n", head); }
  // Reads exactly `count` bytes; false (with what arrived) as for ReadUntil.
  bool ReadBytes(size_t count, std::string* out);
  // Reads until the peer closes (or the time-out passes); all that arrived.
  std::string ReadToClose();
  // Reads the request head and, when it has a Content-Length, that many body
  // bytes. False when either part did not arrive whole.
  bool ReadRequest(std::string* head, std::string* body);

  // Sends all bytes; false when the peer is gone.
  bool Write(const std::string& bytes);
  // Stays silent for `ms` milliseconds (cut short when the server stops).
  void Sleep(int ms);
  // Sends FIN: the peer reads the end, while this side may still read.
  void ShutdownWrite();
  // Closes now, in order (FIN). Later reads and writes fail.
  void Close();
  // Closes with a reset (RST) instead.
  void Reset();

  void SetReadTimeoutMs(int ms) { m_nReadTimeoutMs = ms; }
  // The peer's port as the server saw it (host byte order).
  uint16_t PeerPort() const { return m_nPeerPort; }
  // Index of this connection in accept order, from 0.
  int Index() const { return m_nIndex; }

 private:
  friend class LocalHttpServer;
  struct Shared;
  LocalConnection(std::shared_ptr<Shared> shared, int index, uint16_t peerPort);
  // One receive into m_strPending; false on end, error, time-out or stop.
  bool ReceiveMore();

  std::shared_ptr<Shared> m_shared;
  int m_nIndex;
  uint16_t m_nPeerPort;
  int m_nReadTimeoutMs = 10000;
  std::string m_strPending;  // received but not yet handed out by a read
};

class LocalHttpServer {
 public:
  using Handler = std::function<void(LocalConnection&)>;

  // Starts listening at once on `address` (IPv4 or IPv6 text) and `port` (0:
  // one the system chooses); port() is 0 when that failed. The handler runs
  // once per connection on that connection's thread, possibly several at the
  // same time; the connection is closed after it returns.
  explicit LocalHttpServer(Handler handler, const std::string& address = "127.0.0.1",
                           uint16_t port = 0);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return m_nPort; }
  // "127.0.0.1:<port>", "[::1]:<port>": the address and port as a URL writes them.
  std::string Authority() const { return m_strHost + ":" + std::to_string(m_nPort); }
  // "http://" + Authority() followed by `path`.
  std::string Url(const std::string& path = "/") const;

  // Connections accepted so far.
  int ConnectionCount() const;
  // Every byte that connection `index` (accept order) has received so far;
  // empty for an unknown index.
  std::string Received(int index) const;
  // Waits until `count` connections have ended (their handlers returned);
  // false when `ms` passed first.
  bool WaitForFinished(int count, int ms) const;

  // A handler that reads the request (head and Content-Length body), sends
  // `raw` exactly as given and closes.
  static Handler FixedResponse(std::string raw);

 private:
  void AcceptLoop();

  Handler m_handler;
  std::string m_strHost;  // the address, IPv6 in brackets
  int m_hListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_acceptThread;

  mutable std::mutex m_mutex;            // guards the members below and every Shared's socket
  mutable std::condition_variable m_cv;  // connection ends and the stop request
  std::vector<std::shared_ptr<LocalConnection::Shared>> m_connections;
  std::vector<std::thread> m_threads;
  int m_nFinished = 0;
};

// An address and port where connection requests go unanswered, as at a host
// that is down or behind a firewall that drops them: a listener whose queue
// is full of connections nobody accepts. port() is 0 when it could not be made.
class SilentEndpoint {
 public:
  explicit SilentEndpoint(const std::string& address);
  ~SilentEndpoint();
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  uint16_t port() const { return m_nPort; }

 private:
  int m_hListen = -1;
  uint16_t m_nPort = 0;
  std::vector<int> m_fillers;
};

}  // namespace testing_support
