// An HTTPS origin on 127.0.0.1 (or another loopback address) for tests: a
// test CA of its own (made in a folder the test gives) issues a certificate
// for the server name each client sends (for the address when it sends
// none), and every connection is answered by a handler from the request
// head, on its own thread, then closed. Stops by itself: the destructor ends
// the accept loop and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls/interceptor.h"

namespace testing_support {

class LocalTlsServer {
 public:
  // Request head in, the whole raw response out.
  using Handler = std::function<std::string(const std::string& requestHead)>;

  // `caDir` (ending in "/") holds the test CA, made there when absent; the
  // server listens on `address` (IPv4 or IPv6 text).
  LocalTlsServer(const std::string& caDir, Handler handler,
                 const std::string& address = "127.0.0.1");
  ~LocalTlsServer();
  LocalTlsServer(const LocalTlsServer&) = delete;
  LocalTlsServer& operator=(const LocalTlsServer&) = delete;

  // False when the CA or the listening socket could not be had.
  bool ready() const { return m_bReady; }
  uint16_t port() const { return m_nPort; }
  std::string CaPem() const { return m_ca.CaCertificatePem(); }
  // Requests answered so far.
  int Requests() const { return m_nRequests.load(); }

  // A handler that answers every request with `body` as a page.
  static Handler Page(const std::string& body);

 private:
  void AcceptLoop();

  tls::CInterceptor m_ca{3000};
  Handler m_handler;
  std::string m_strAddress;
  bool m_bReady = false;
  int m_hListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRequests{0};
  std::thread m_acceptThread;
  std::mutex m_mutex;  // guards m_threads
  std::vector<std::thread> m_threads;
};

}  // namespace testing_support
