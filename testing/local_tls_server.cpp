/*
 * Runs the HTTPS test origin: the constructor readies the CA and a listening socket on a port the
 * system picks, then starts the accept loop. Each accepted socket gets its own thread, which peeks
 * at the ClientHello for a server name, lets the CA object serve TLS with a certificate for that
 * name, and counts each request before passing its head to the handler. The destructor joins the
 * accept thread before the connection threads.
 */
#include "testing/local_tls_server.h"

#include <chrono>
#include <string_view>

#include "platform/net.h"
#include "testing/local_http_server.h"
#include "tls/client_hello.h"

namespace testing_support {

namespace {

// The server name of the ClientHello waiting in `s`, looked at without
// taking it; empty when none comes within the time.
std::string PeekServerName(int s) {
  // Sized to the largest ClientHello the parser takes, so a single peek can hold all of it.
  std::string data(tls::kMaxClientHelloBytes, '\0');
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::WaitReadable(s, 100) <= 0) continue;
    // The peek leaves the bytes queued, so each round rereads the whole hello so far, and the
    // handshake that Serve does later still finds it.
    const int n = platform::Recv(s, data.data(), static_cast<int>(data.size()),
                                 platform::kMsgPeek | platform::kMsgDontWait);
    // Zero (the peer closed) or an error ends the wait with no name.
    if (n <= 0) return {};
    // Any result other than needing more bytes ends the wait with whatever name the parser left,
    // which may be empty.
    if (tls::ReadClientHello(std::string_view(data.data(), static_cast<size_t>(n)), &name) !=
        tls::ECH_NEED_MORE) {
      return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace

LocalTlsServer::LocalTlsServer(const std::string& caDir, Handler handler,
                               const std::string& address)
    : m_handler(std::move(handler)), m_strAddress(address) {
  if (!m_ca.Init(caDir)) return;
  uint16_t port = 0;
  m_hListen = ListenOn(address, 0, 64, &port);
  if (m_hListen == platform::INVALID_SOCKET) return;
  m_nPort = port;
  m_bReady = true;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LocalTlsServer::~LocalTlsServer() {
  m_bStop = true;
  // Joining the accept loop first means m_threads can no longer grow when it is taken below.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The threads are moved out under the lock and joined outside it.
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads) thread.join();
  if (m_hListen != platform::INVALID_SOCKET) platform::CloseSocket(m_hListen);
}

LocalTlsServer::Handler LocalTlsServer::Page(const std::string& body) {
  return [body](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
}

void LocalTlsServer::AcceptLoop() {
  while (!m_bStop) {
    if (platform::WaitReadable(m_hListen, 100) <= 0) continue;
    std::string peer;
    uint16_t peerPort = 0;
    const int s = platform::Accept(m_hListen, &peer, &peerPort);
    if (s == platform::INVALID_SOCKET) continue;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_threads.emplace_back([this, s] {
      const std::string name = PeekServerName(s);
      // A client that sent no name gets a certificate for the listening address.
      m_ca.Serve(s, name.empty() ? m_strAddress : name, [this](const std::string& head) {
        ++m_nRequests;
        return m_handler(head);
      });
      platform::CloseSocket(s);
    });
  }
}

}  // namespace testing_support
