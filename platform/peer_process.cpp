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

#include <cstdio>
#include <cstring>

#include "platform/fd_util.h"

namespace platform {

namespace {

struct Endpoints {
  sockaddr_in local{};  // our end of the connection
  sockaddr_in peer{};   // the other end
};

bool GetEndpoints(SOCKET s, Endpoints* ends) {
  socklen_t length = sizeof(ends->local);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ends->local), &length) != 0 ||
      ends->local.sin_family != AF_INET) {
    return false;
  }
  length = sizeof(ends->peer);
  return getpeername(s, reinterpret_cast<sockaddr*>(&ends->peer), &length) == 0 &&
         ends->peer.sin_family == AF_INET;
}

// One exact sock_diag lookup of the peer's socket: its own source is our
// peer address, its destination our local address.
bool InodeByNetlink(const Endpoints& ends, uint64_t* inode) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  Fd guard(fd);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = ends.peer.sin_port;
  message.request.id.idiag_dport = ends.local.sin_port;
  message.request.id.idiag_src[0] = ends.peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    return false;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
  if (received <= 0) return false;
  const size_t size = static_cast<size_t>(received);
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    if (reply->nlmsg_len < sizeof(nlmsghdr) || reply->nlmsg_len > size - offset) break;
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return false;  // NLMSG_ERROR: no such socket, or the lookup is refused
    }
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (diag->id.idiag_sport == ends.peer.sin_port && diag->id.idiag_dport == ends.local.sin_port) {
      *inode = diag->idiag_inode;
      return *inode != 0;
    }
    offset += NLMSG_ALIGN(reply->nlmsg_len);
  }
  return false;
}

// The same lookup in /proc/net/tcp, whose lines give "local remote" as
// hexadecimal address:port pairs (address in memory order) and the inode.
bool InodeByProcNet(const Endpoints& ends, uint64_t* inode) {
  FILE* file = std::fopen("/proc/net/tcp", "re");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  // The column titles; a file without them has no rows either.
  const bool titled = std::fgets(line, sizeof(line), file) != nullptr;
  while (titled && !found && std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
    unsigned long long node = 0;
    if (std::sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %llu", &localAddr,
                    &localPort, &remoteAddr, &remotePort, &state, &node) != 6) {
      continue;
    }
    if (localAddr == ends.peer.sin_addr.s_addr && localPort == ntohs(ends.peer.sin_port) &&
        remoteAddr == ends.local.sin_addr.s_addr && remotePort == ntohs(ends.local.sin_port) &&
        node != 0) {
      *inode = node;
      found = true;
    }
  }
  std::fclose(file);
  return found;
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
  Endpoints ends;
  if (!GetEndpoints(s, &ends)) return false;
  return InodeByNetlink(ends, inode) || InodeByProcNet(ends, inode);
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
