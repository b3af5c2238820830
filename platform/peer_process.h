// Who is at the other end of a loopback TCP connection: the kernel's socket
// table (sock_diag netlink, /proc/net/tcp and tcp6 when netlink is refused)
// gives the inode and the owner of the peer's socket, and /proc/PID/fd tells
// which process holds it. Only processes of the calling user can be looked
// into; the owner of any socket can. Each function returns true when it
// found what it looks for, its output then set; false leaves the output as
// it was.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net.h"

namespace platform {

// The inode of the socket at the other end of `s`, a connected IPv4 TCP socket
// whose peer is on this machine. False, `inode` unchanged, when the kernel
// knows no such socket (the peer has closed, or lives in another network
// namespace) or the socket has no peer.
bool TcpPeerSocketInode(SOCKET s, uint64_t* inode);

// The owner (user id) of the socket at the other end of `s`, a connected
// IPv4 or IPv6 TCP socket (an IPv4 peer of a dual-stack socket included)
// whose peer is on this machine: the account that opened the connection, as
// the kernel recorded it when the socket was made. One exact sock_diag
// request, so it may run for every accepted connection. False, `uid`
// unchanged, as for TcpPeerSocketInode.
bool TcpPeerUid(SOCKET s, uint32_t* uid);

// True when process `pid` holds a descriptor of the socket `inode`. False
// when it holds none or its descriptors can't be read (another user's).
bool ProcessHoldsSocket(int pid, uint64_t inode);

// The path of the program file process `pid` runs (/proc/PID/exe, as the
// kernel gives it); false when it can't be read.
bool ProcessExecutablePath(int pid, std::string* path);

}  // namespace platform
