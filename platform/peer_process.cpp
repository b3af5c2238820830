#include "platform/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd_util.h"

namespace platform {

namespace {

// One end of a TCP connection as the kernel's socket table writes it: an
// IPv4 address in addr[0], an IPv6 one in all four words, each word in
// memory (network) order; the port in network order.
struct Endpoint {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t addr[4] = {};
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return family == other.family && port == other.port &&
           std::memcmp(addr, other.addr, sizeof(addr)) == 0;
  }
};

struct Endpoints {
  Endpoint local;  // our end of the connection
  Endpoint peer;   // the other end
};

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d, while its own
// socket is an IPv4 one: the table knows it by the IPv4 address.
bool ReadEndpoint(const sockaddr_storage& address, Endpoint* end) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    end->family = AF_INET;
    end->addr[0] = in.sin_addr.s_addr;
    end->port = in.sin_port;
    return true;
  }
  if (address.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  end->port = in6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    end->family = AF_INET;
    std::memcpy(&end->addr[0], &in6.sin6_addr.s6_addr[12], 4);
  } else {
    end->family = AF_INET6;
    std::memcpy(end->addr, in6.sin6_addr.s6_addr, 16);
  }
  return true;
}

bool GetEndpoints(SOCKET s, Endpoints* ends) {
  sockaddr_storage local{}, peer{};
  socklen_t length = sizeof(local);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  length = sizeof(peer);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return ReadEndpoint(local, &ends->local) && ReadEndpoint(peer, &ends->peer) &&
         ends->local.family == ends->peer.family;
}

// What the socket table holds of the peer's socket.
struct PeerSocket {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

enum ELookup {
  EL_FOUND,
  EL_ABSENT,       // the table was read and holds no such socket
  EL_UNAVAILABLE,  // the table could not be asked
};

// A sock_diag socket per thread, made at the thread's first lookup and
// kept: making and binding one costs more than the lookup itself, which runs
// for every connection of the system service. Closed after any failure, so
// that a late answer to a request that timed out is never read as the answer
// to the next.
struct DiagSocket {
  int fd = -1;
  ~DiagSocket() { Drop(); }
  void Drop() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};
thread_local DiagSocket t_diag;

ELookup LookUpOnSocket(int fd, const Endpoints& ends, PeerSocket* found);

// One exact sock_diag lookup of the peer's socket: its own source is our
// peer address, its destination our local address.
ELookup LookUpByNetlink(const Endpoints& ends, PeerSocket* found) {
  if (t_diag.fd < 0) {
    t_diag.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (t_diag.fd < 0) return EL_UNAVAILABLE;
    timeval timeout{1, 0};
    setsockopt(t_diag.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  const ELookup result = LookUpOnSocket(t_diag.fd, ends, found);
  if (result == EL_UNAVAILABLE) t_diag.Drop();
  return result;
}

ELookup LookUpOnSocket(int fd, const Endpoints& ends, PeerSocket* found) {

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(ends.peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = ends.peer.port;
  message.request.id.idiag_dport = ends.local.port;
  std::memcpy(message.request.id.idiag_src, ends.peer.addr, sizeof(ends.peer.addr));
  std::memcpy(message.request.id.idiag_dst, ends.local.addr, sizeof(ends.local.addr));
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    return EL_UNAVAILABLE;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
  if (received <= 0) return EL_UNAVAILABLE;
  const size_t size = static_cast<size_t>(received);
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    if (reply->nlmsg_len < sizeof(nlmsghdr) || reply->nlmsg_len > size - offset) break;
    if (reply->nlmsg_type == NLMSG_ERROR &&
        reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      // ENOENT is the kernel's answer for a socket it does not hold; any
      // other error (a kernel without inet_diag, a refused request) says
      // nothing of the socket.
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
      return error->error == -ENOENT ? EL_ABSENT : EL_UNAVAILABLE;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return EL_UNAVAILABLE;
    }
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (diag->id.idiag_sport == ends.peer.port && diag->id.idiag_dport == ends.local.port) {
      found->inode = diag->idiag_inode;
      found->uid = diag->idiag_uid;
      return EL_FOUND;
    }
    offset += NLMSG_ALIGN(reply->nlmsg_len);
  }
  return EL_UNAVAILABLE;
}

// An address column of /proc/net/tcp{,6}: 8 or 32 hexadecimal digits, each
// group of 8 one 32-bit word of the address as the kernel printed it from
// memory.
bool ReadProcNetAddress(const char* hex, int family, uint32_t* words) {
  const size_t digits = std::strlen(hex);
  if (digits != (family == AF_INET ? 8u : 32u)) return false;
  for (size_t i = 0; i * 8 < digits; ++i) {
    char group[9] = {};
    std::memcpy(group, hex + i * 8, 8);
    words[i] = static_cast<uint32_t>(std::strtoul(group, nullptr, 16));
  }
  return true;
}

// The same lookup in /proc/net/tcp (or tcp6), whose lines give "local
// remote" as hexadecimal address:port pairs, then the state, the queues, the
// timer, the retransmits, the owner's uid, the timeout and the inode.
ELookup LookUpByProcNet(const Endpoints& ends, PeerSocket* found) {
  FILE* file = std::fopen(ends.peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (file == nullptr) return EL_UNAVAILABLE;
  char line[512];
  bool seen = false;
  // The column titles; a file without them has no rows either.
  const bool titled = std::fgets(line, sizeof(line), file) != nullptr;
  while (titled && !seen && std::fgets(line, sizeof(line), file) != nullptr) {
    char localHex[40] = {}, remoteHex[40] = {};
    unsigned localPort = 0, remotePort = 0, state = 0, uid = 0;
    unsigned long long node = 0;
    if (std::sscanf(line, " %*d: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u %*u %llu",
                    localHex, &localPort, remoteHex, &remotePort, &state, &uid, &node) != 7) {
      continue;
    }
    Endpoint local, remote;
    local.family = remote.family = ends.peer.family;
    local.port = htons(static_cast<uint16_t>(localPort));
    remote.port = htons(static_cast<uint16_t>(remotePort));
    if (!ReadProcNetAddress(localHex, local.family, local.addr) ||
        !ReadProcNetAddress(remoteHex, remote.family, remote.addr)) {
      continue;
    }
    if (local == ends.peer && remote == ends.local && node != 0) {
      found->inode = node;
      found->uid = uid;
      seen = true;
    }
  }
  std::fclose(file);
  return seen ? EL_FOUND : EL_ABSENT;
}

// The peer's socket, from netlink or, when netlink can't be asked, from
// /proc; an answer of netlink that it holds no such socket is final, so
// that clients which close at once cost no read of the whole table.
bool LookUpPeer(SOCKET s, PeerSocket* found) {
  Endpoints ends;
  if (!GetEndpoints(s, &ends)) return false;
  switch (LookUpByNetlink(ends, found)) {
    case EL_FOUND:
      return true;
    case EL_ABSENT:
      return false;
    case EL_UNAVAILABLE:
      break;
  }
  return LookUpByProcNet(ends, found) == EL_FOUND;
}

bool IsAllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

bool TcpPeerSocketInode(SOCKET s, uint64_t* inode) {
  PeerSocket found;
  if (!LookUpPeer(s, &found) || found.inode == 0) return false;
  *inode = found.inode;
  return true;
}

bool TcpPeerUid(SOCKET s, uint32_t* uid) {
  PeerSocket found;
  // A socket without an inode is one being torn down: no owner to trust.
  if (!LookUpPeer(s, &found) || found.inode == 0) return false;
  *uid = found.uid;
  return true;
}

bool ProcessHoldsSocket(int pid, uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  char wanted[48];
  std::snprintf(wanted, sizeof(wanted), "socket:[%llu]", static_cast<unsigned long long>(inode));
  bool holds = false;
  char target[64];
  while (!holds) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (!IsAllDigits(entry->d_name)) continue;
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    holds = std::strcmp(target, wanted) == 0;
  }
  closedir(dir);
  return holds;
}

bool ProcessExecutablePath(int pid, std::string* path) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return false;
  path->assign(target, static_cast<size_t>(length));
  return true;
}

}  // namespace platform
