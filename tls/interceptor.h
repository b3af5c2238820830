// TLS for a host the filter refuses: the browser that asked for https:// gets
// the same redirect to the block or danger page as for http://, under a
// certificate issued on the spot by the installation's own CA. Nothing of
// OpenSSL shows here: certificates travel as PEM text, sockets as plain ints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tls {

class CInterceptor {
 public:
  // How long a silent client may keep one step (the handshake, the request
  // head) waiting, and how long one send may block.
  static constexpr uint32_t kIoTimeoutMs = 10000;
  // Leaf certificates kept in memory, the least recently used going first.
  static constexpr size_t kLeafCacheSize = 1024;
  // The longest request head read over an intercepted connection.
  static constexpr size_t kMaxRequestHead = 40960;

  // `ioTimeoutMs` and `leafCacheSize` differ from the defaults only in tests.
  explicit CInterceptor(uint32_t ioTimeoutMs = kIoTimeoutMs, size_t leafCacheSize = kLeafCacheSize);
  ~CInterceptor();
  CInterceptor(const CInterceptor&) = delete;
  CInterceptor& operator=(const CInterceptor&) = delete;

  // Loads the CA from caDir (ending in "/"): "ca.pem" (the certificate) and
  // "ca.key" (its key). When neither exists it is made first: an EC P-256
  // key, CA:TRUE, 10 years, a subject naming the product; the folder with
  // mode 0700, the key file 0600 from its first byte, each file written
  // whole and linked in only when absent, so two programs starting at once
  // end up with one pair. A pair that is there but broken (unreadable, one
  // half missing, key and certificate not matching, not a CA) is left as it
  // is: the reason is traced and kept in LastError(). False then, and
  // Ready() stays false. Call once, before any other thread uses the object.
  bool Init(const std::string& caDir);
  bool Ready() const;
  // Why the last Init failed; empty after a success.
  std::string LastError() const;

  // The CA certificate in PEM, empty before a successful Init.
  std::string CaCertificatePem() const;

  // On a connected, blocking socket whose client expects a TLS server for
  // `host` (a DNS name, or an IP literal without brackets): completes the
  // handshake with a leaf certificate for `host` (ALPN offers only
  // "http/1.1"), reads one HTTP/1.1 request head up to and including its
  // blank line (at most kMaxRequestHead bytes), calls respond(head), sends
  // what it returns, then close_notify. The handshake and the head each get
  // the time-out; the socket's receive and send time-outs are set to it.
  // Does not close the socket. False when not Ready, `host` can't be named
  // in a certificate, or the handshake or the head read failed: no response
  // was sent then. Thread-safe; no lock is held during socket I/O.
  bool Serve(int socket, const std::string& host,
             const std::function<std::string(const std::string& requestHead)>& respond);

  // The leaf certificate for `host` in PEM, from the cache or newly issued:
  // SAN DNS: or IP:, CA:FALSE, serverAuth, a random 128-bit serial, valid
  // from a day ago for 199 days. Empty when not Ready or `host` is no DNS
  // name or IP literal (empty, over 253 bytes, or holding characters other
  // than letters, digits, '-', '.', '_' and, for IPv6, ':').
  std::string LeafCertificatePem(const std::string& host);

 private:
  struct State;
  std::unique_ptr<State> m_pState;
};

}  // namespace tls
