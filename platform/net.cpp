/*
 * Offers a Winsock-like socket interface over POSIX: calls return 0, a count, -1 or
 * INVALID_SOCKET, and leave the error in errno, which LastSocketError reads back. recv, send,
 * sendmsg, accept4 and poll are retried after EINTR, poll with only the time left, so a signal
 * doesn't end them early. connect reports EINTR as EINPROGRESS, and sends pass MSG_NOSIGNAL.
 * Addresses come either as raw network-order IPv4 values or as IpAddress, with 4 or 16 bytes and a
 * family flag. Host lookups use getaddrinfo unless a test override names the host.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

// The shared constants must equal the system values, because callers' flags and codes are passed
// to the system calls unchanged.
static_assert(kMsgPeek == MSG_PEEK);
static_assert(kMsgMore == MSG_MORE);
static_assert(kMsgDontWait == MSG_DONTWAIT);
static_assert(kErrWouldBlock == EWOULDBLOCK && kErrWouldBlock == EAGAIN);
static_assert(kErrInProgress == EINPROGRESS);
static_assert(kErrConnRefused == ECONNREFUSED);
static_assert(kErrConnReset == ECONNRESET);
static_assert(kErrAddrInUse == EADDRINUSE);
static_assert(kInaddrNone == INADDR_NONE);
static_assert(SD_RECEIVE == SHUT_RD && SD_SEND == SHUT_WR && SD_BOTH == SHUT_RDWR);

namespace {

// Both values are already in network byte order and are stored as given.
sockaddr_in MakeAddress(uint32_t addrNet, uint16_t portNet) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = addrNet;
  addr.sin_port = portNet;
  return addr;
}

// 2500 ms gives 2 s and 500000 µs.
timeval MsToTimeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// poll() that, like select on Windows, is not cut short by a signal: after
// EINTR it waits again for whatever is left of the time-out.
int PollFor(pollfd* fds, nfds_t count, uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  // A deadline rather than a fixed wait, so each retry after EINTR waits only for the remainder.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to [0, INT_MAX]: once the deadline has passed, poll checks once without waiting
    // instead of getting a negative value, which it would take as no limit.
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    const int rc = poll(fds, count, wait);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Returns 1 when ready, 0 on time-out and -1 on error. A negative socket, and a descriptor that
// poll marks invalid, both give EBADF.
int WaitOne(SOCKET s, short events, uint32_t ms) {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd fd{s, events, 0};
  const int rc = PollFor(&fd, 1, ms);
  if (rc <= 0) return rc;
  if (fd.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // Error and hang-up also count as ready, so that the next call reports them.
  return 1;
}

}  // namespace

int LastSocketError() {
  return errno;
}

SOCKET CreateTcpSocket(bool ipv6) {
  return socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

SOCKET CreateNonBlockingTcpSocket(bool ipv6) {
  return socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
}

int CloseSocket(SOCKET s) {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  // The descriptor is gone even when close reports EINTR; never close twice.
  return close(s) == 0 || errno == EINTR ? 0 : -1;
}

// A zero linger makes close reset the connection and drop unsent data. The setsockopt result is
// ignored, and the socket is closed either way.
int AbortiveClose(SOCKET s) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  return CloseSocket(s);
}

int Shutdown(SOCKET s, int how) {
  return shutdown(s, how) == 0 ? 0 : -1;
}

int SetNonBlocking(SOCKET s, bool on) {
  int value = on ? 1 : 0;
  // FIONBIO sets or clears O_NONBLOCK, which IsNonBlocking reads back.
  return ioctl(s, FIONBIO, &value) == 0 ? 0 : -1;
}

bool IsNonBlocking(SOCKET s) {
  const int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int Connect(SOCKET s, uint32_t addrNet, uint16_t portNet) {
  const sockaddr_in addr = MakeAddress(addrNet, portNet);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  // An interrupted connect goes on in the background like a non-blocking one.
  if (errno == EINTR) errno = EINPROGRESS;
  return -1;
}

namespace {

// The port is converted from host order, and the storage is zeroed first, so the IPv6 flow info
// and scope id are 0. Returns the length to pass to connect or bind.
socklen_t MakeAddress(const IpAddress& address, uint16_t portHost, sockaddr_storage* storage) {
  *storage = sockaddr_storage{};
  if (address.m_bIPv6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(portHost);
    std::memcpy(&addr->sin6_addr, address.m_bytes, 16);
    return sizeof(sockaddr_in6);
  }
  auto* addr = reinterpret_cast<sockaddr_in*>(storage);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(portHost);
  std::memcpy(&addr->sin_addr, address.m_bytes, 4);
  return sizeof(sockaddr_in);
}

}  // namespace

int ConnectTo(SOCKET s, const IpAddress& address, uint16_t portHost) {
  sockaddr_storage storage;
  const socklen_t length = MakeAddress(address, portHost, &storage);
  if (connect(s, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
  // EINTR becomes EINPROGRESS here too, as in Connect.
  if (errno == EINTR) errno = EINPROGRESS;
  return -1;
}

int BindTo(SOCKET s, const IpAddress& address, uint16_t portHost) {
  sockaddr_storage storage;
  const socklen_t length = MakeAddress(address, portHost, &storage);
  return bind(s, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : -1;
}

int WaitReadable(SOCKET s, uint32_t ms) {
  return WaitOne(s, POLLIN, ms);
}

int WaitWritable(SOCKET s, uint32_t ms) {
  return WaitOne(s, POLLOUT, ms);
}

namespace {

// poll for `events` on several sockets, with select's results (see
// SelectReadable).
int SelectFor(short events, const SOCKET* sockets, bool* ready, int count, uint32_t ms) {
  // A non-positive count fails with EINVAL. Each flag is cleared as its socket is checked, and a
  // negative socket stops the call with EBADF.
  if (count <= 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<pollfd> fds(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ready[i] = false;
    if (sockets[i] < 0) {
      errno = EBADF;
      return -1;
    }
    fds[i] = pollfd{sockets[i], events, 0};
  }
  const int rc = PollFor(fds.data(), fds.size(), ms);
  // On time-out (0) or a poll error the result is returned as it is.
  if (rc <= 0) return rc;
  int readyCount = 0;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents & POLLNVAL) {
      // One invalid descriptor fails the whole call, as select would, and every flag is cleared.
      std::fill(ready, ready + count, false);
      errno = EBADF;
      return -1;
    }
    // An error or hang-up counts as ready, as select reports it: the
    // following call returns the end or the error.
    ready[i] = fds[i].revents != 0;
    if (ready[i]) ++readyCount;
  }
  return readyCount;
}

}  // namespace

int SelectReadable(const SOCKET* sockets, bool* ready, int count, uint32_t ms) {
  return SelectFor(POLLIN, sockets, ready, count, ms);
}

int SelectWritable(const SOCKET* sockets, bool* ready, int count, uint32_t ms) {
  return SelectFor(POLLOUT, sockets, ready, count, ms);
}

// The socket's pending error, 0 when there is none; reading SO_ERROR also clears it. -1 when
// getsockopt itself fails.
int PendingSocketError(SOCKET s) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

int SetTcpNoDelay(SOCKET s, bool on) {
  const int value = on ? 1 : 0;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0 ? 0 : -1;
}

int SetRecvTimeoutMs(SOCKET s, uint32_t ms) {
  const timeval tv = MsToTimeval(ms);
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int SetSendTimeoutMs(SOCKET s, uint32_t ms) {
  const timeval tv = MsToTimeval(ms);
  return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

// SO_RCVTIMEO or SO_SNDTIMEO in milliseconds (0: none), -1 when unreadable.
static long GetTimeoutMs(SOCKET s, int option) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (getsockopt(s, SOL_SOCKET, option, &tv, &len) != 0) return -1;
  // 2 s and 500000 µs read back as 2500; a zero timeval means there is no time-out.
  return static_cast<long>(tv.tv_sec) * 1000 + static_cast<long>(tv.tv_usec) / 1000;
}

long GetRecvTimeoutMs(SOCKET s) {
  return GetTimeoutMs(s, SO_RCVTIMEO);
}

long GetSendTimeoutMs(SOCKET s) {
  return GetTimeoutMs(s, SO_SNDTIMEO);
}

int SetReuseAddr(SOCKET s, bool on) {
  const int value = on ? 1 : 0;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0 ? 0 : -1;
}

int GetTcpNoDelay(SOCKET s, bool* on) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return -1;
  // `on` may be null, which only tests that the option can be read.
  if (on != nullptr) *on = value != 0;
  return 0;
}

int Bind(SOCKET s, uint32_t addrNet, uint16_t portNet) {
  const sockaddr_in addr = MakeAddress(addrNet, portNet);
  return bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
}

int Listen(SOCKET s, int backlog) {
  return listen(s, backlog) == 0 ? 0 : -1;
}

SOCKET Accept(SOCKET s, std::string* peerAddr, uint16_t* peerPortNet) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  int fd;
  do {
    // SOCK_CLOEXEC sets close-on-exec in the same call that accepts.
    fd = accept4(s, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return INVALID_SOCKET;
  // An IPv6 peer is given as bracketed text through IpAddressText; any other family is read as
  // IPv4. In both cases the port stays in network order.
  if (storage.ss_family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(&storage);
    IpAddress address;
    address.m_bIPv6 = true;
    std::memcpy(address.m_bytes, &addr->sin6_addr, 16);
    if (peerAddr != nullptr) *peerAddr = IpAddressText(address);
    if (peerPortNet != nullptr) *peerPortNet = addr->sin6_port;
  } else {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(&storage);
    if (peerAddr != nullptr) *peerAddr = InetNtoa(addr->sin_addr.s_addr);
    if (peerPortNet != nullptr) *peerPortNet = addr->sin_port;
  }
  return fd;
}

int Recv(SOCKET s, char* buffer, int length, int flags) {
  // A negative length would wrap to a huge size_t, so it is refused with EINVAL.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(s, buffer, static_cast<size_t>(length), flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int Send(SOCKET s, const char* data, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    // With MSG_NOSIGNAL, a send to a closed peer fails with EPIPE instead of raising SIGPIPE.
    n = send(s, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

long SendInPieces(SOCKET s, const char* data, size_t size, size_t piece, int flags) {
  // A zero piece would never advance `at`.
  if (piece == 0) {
    errno = EINVAL;
    return -1;
  }
  // Splits data into iovecs of `piece` bytes, at most kMaxSendPieces of them, and sends them in
  // one sendmsg: 10 bytes in pieces of 4 give 4, 4 and 2. Bytes past kMaxSendPieces * piece are
  // not sent in this call, and the result is the count sendmsg accepted.
  iovec pieces[kMaxSendPieces];
  size_t count = 0;
  for (size_t at = 0; at < size && count < kMaxSendPieces; at += piece) {
    pieces[count].iov_base = const_cast<char*>(data + at);
    pieces[count].iov_len = std::min(piece, size - at);
    ++count;
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = sendmsg(s, &message, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int GetSockNamePort(SOCKET s, uint16_t* portHost) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return -1;
  uint16_t portNet = 0;
  // Only IPv4 and IPv6 names have a port; any other family gives -1.
  if (storage.ss_family == AF_INET) {
    portNet = reinterpret_cast<const sockaddr_in*>(&storage)->sin_port;
  } else if (storage.ss_family == AF_INET6) {
    portNet = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port;
  } else {
    return -1;
  }
  if (portHost != nullptr) *portHost = ntohs(portNet);
  return 0;
}

int GetPeerName(SOCKET s, uint32_t* addrNet, uint16_t* portHost) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return -1;
  if (storage.ss_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(&storage);
    *addrNet = addr->sin_addr.s_addr;
    *portHost = ntohs(addr->sin_port);
    return 0;
  }
  if (storage.ss_family == AF_INET6) {
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 peer.
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(&storage);
    // A true IPv6 peer can't be given as a uint32_t, so it gives -1.
    if (!IN6_IS_ADDR_V4MAPPED(&addr->sin6_addr)) return -1;
    // The last 4 of the 16 bytes are the IPv4 address, already in network order.
    std::memcpy(addrNet, addr->sin6_addr.s6_addr + 12, 4);
    *portHost = ntohs(addr->sin6_port);
    return 0;
  }
  return -1;
}

int GetPeerAddress(SOCKET s, IpAddress* address, uint16_t* portHost) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return -1;
  // Built in a local and copied out only on success, so a failure leaves *address and *portHost
  // untouched.
  IpAddress peer;
  uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(peer.m_bytes, &addr->sin_addr.s_addr, 4);
    port = ntohs(addr->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(&storage);
    port = ntohs(addr->sin6_port);
    // A mapped IPv4 peer is reported as plain IPv4, so it compares equal to parsed dotted text.
    if (IN6_IS_ADDR_V4MAPPED(&addr->sin6_addr)) {
      std::memcpy(peer.m_bytes, addr->sin6_addr.s6_addr + 12, 4);
    } else {
      peer.m_bIPv6 = true;
      std::memcpy(peer.m_bytes, addr->sin6_addr.s6_addr, 16);
    }
  } else {
    return -1;
  }
  *address = peer;
  *portHost = port;
  return 0;
}

bool IpAddress::operator==(const IpAddress& other) const {
  // Compares all 16 bytes whatever the family.
  return m_bIPv6 == other.m_bIPv6 && std::memcmp(m_bytes, other.m_bytes, 16) == 0;
}

bool ParseIpAddress(const std::string& text, IpAddress* address) {
  IpAddress parsed;
  // An embedded NUL would end c_str() early, and a valid prefix would be accepted, so such text is
  // refused.
  if (text.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, text.c_str(), parsed.m_bytes) == 1) {
    *address = parsed;
    return true;
  }
  // IPv4 dotted text is tried first; only when it fails is the text read as IPv6.
  parsed.m_bIPv6 = true;
  if (inet_pton(AF_INET6, text.c_str(), parsed.m_bytes) == 1) {
    *address = parsed;
    return true;
  }
  return false;
}

std::string IpAddressText(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(address.m_bIPv6 ? AF_INET6 : AF_INET, address.m_bytes, buffer, sizeof(buffer)) ==
      nullptr) {
    return std::string();
  }
  // IPv6 text is put in brackets, as in [::1], so that a :port can follow it.
  return address.m_bIPv6 ? "[" + std::string(buffer) + "]" : std::string(buffer);
}

namespace {

std::mutex g_overrideMutex;
std::map<std::string, std::vector<IpAddress>> g_overrides;  // guarded by g_overrideMutex
// Kept equal to !g_overrides.empty() and set under the mutex, so ResolveHost takes the lock only
// while some override exists.
std::atomic<bool> g_bAnyOverride{false};                    // lets lookups skip the lock

// Case-insensitive, with trailing dots dropped: "Foo.INVALID." and "invalid" match, but
// "notinvalid" doesn't, because the suffix needs its dot.
bool IsInvalidName(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "invalid" ||
         (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

}  // namespace

void SetResolveOverrideForTesting(const std::string& host, std::vector<IpAddress> addresses) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  // An empty list removes the override rather than storing a name that resolves to nothing.
  if (addresses.empty()) {
    g_overrides.erase(host);
  } else {
    g_overrides[host] = std::move(addresses);
  }
  g_bAnyOverride = !g_overrides.empty();
}

void SetResolveOverrideForTesting(const std::string& host, uint32_t addrNet) {
  std::vector<IpAddress> addresses;
  // 0 clears the override; any other value is stored as its 4 bytes in network order.
  if (addrNet != 0) {
    IpAddress address;
    std::memcpy(address.m_bytes, &addrNet, 4);
    addresses.push_back(address);
  }
  SetResolveOverrideForTesting(host, std::move(addresses));
}

bool ResolveHost(const std::string& host, std::vector<IpAddress>* addresses) {
  addresses->clear();
  // Overrides are checked before the invalid-name test, so a test can give an address even to a
  // name under "invalid".
  if (g_bAnyOverride) {
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    const auto it = g_overrides.find(host);
    if (it != g_overrides.end()) {
      *addresses = it->second;
      return true;
    }
  }
  // Names under "invalid" never exist: answered here without asking any
  // name server (the control names of the proxy live there).
  if (IsInvalidName(host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Every family: on a machine without IPv6 an IPv6 address fails at once
  // (unreachable) and the next address is tried.
  addrinfo* result = nullptr;
  // c_str(): a name holding a NUL byte is looked up up to it, as the C call would.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  // A lookup error, or no result at all, is reported as false.
  if (rc != 0 || result == nullptr) return false;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    IpAddress address;
    // Entries are kept only when they have a known family and an address long enough for it.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(address.m_bytes, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      address.m_bIPv6 = true;
      std::memcpy(address.m_bytes, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    // The same address comes once per socket type the resolver knows.
    if (std::find(addresses->begin(), addresses->end(), address) == addresses->end()) {
      addresses->push_back(address);
    }
  }
  freeaddrinfo(result);
  // True only when at least one usable address came back.
  return !addresses->empty();
}

// Alternates the two families, starting with the family of the first address and keeping the order
// within each family: 6a 6b 4a gives 6a 4a 6b.
std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses) {
  if (addresses.empty()) return {};
  const bool firstFamily = addresses[0].m_bIPv6;
  std::vector<IpAddress> first, second, ordered;
  for (const IpAddress& address : addresses) {
    (address.m_bIPv6 == firstFamily ? first : second).push_back(address);
  }
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  return ordered;
}

uint32_t InetAddr(const std::string& text) {
  // inet_addr returns INADDR_NONE (kInaddrNone) for bad text, which is the same value as
  // 255.255.255.255.
  return inet_addr(text.c_str());
}

std::string InetNtoa(uint32_t addrNet) {
  in_addr addr{};
  addr.s_addr = addrNet;
  char buffer[INET_ADDRSTRLEN] = {};
  // An empty string when inet_ntop fails.
  if (inet_ntop(AF_INET, &addr, buffer, sizeof(buffer)) == nullptr) return std::string();
  return buffer;
}

uint16_t Htons(uint16_t v) {
  return htons(v);
}
uint16_t Ntohs(uint16_t v) {
  return ntohs(v);
}
uint32_t Htonl(uint32_t v) {
  return htonl(v);
}
uint32_t Ntohl(uint32_t v) {
  return ntohl(v);
}

void IgnoreSigpipe() {
  // With SIGPIPE ignored, a write to a closed socket by any call that lacks MSG_NOSIGNAL fails
  // with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
