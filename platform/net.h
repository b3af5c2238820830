// BSD sockets behind the names the programs know from Winsock. TCP; servers
// listen on IPv4, connections go out over IPv4 or IPv6.
// Every call reports failure by its result (-1 or false, the reason in
// LastSocketError()); none raises a signal: sends never raise SIGPIPE.
// Differences from Winsock that callers see:
//  - sockets are closed on exec, so a started program never holds a port;
//  - waits use poll(), so descriptors above FD_SETSIZE are safe, and a wait
//    interrupted by a signal goes on for the rest of its time-out;
//  - a receive or send interrupted by a signal is retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// inet_addr's result (INADDR_NONE) for text that is not an address.
inline constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

// Values for Shutdown; the same numbers as Winsock's SD_RECEIVE, SD_SEND, SD_BOTH.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Flag for Recv (MSG_PEEK): look at the data without taking it.
inline constexpr int kMsgPeek = 2;
// Flag for Recv (MSG_DONTWAIT): fail with kErrWouldBlock instead of waiting
// when nothing has arrived.
inline constexpr int kMsgDontWait = 0x40;
// Flag for Send (MSG_MORE): more data follows at once, so the kernel may hold
// this piece back to fill a segment; a send without it pushes everything out.
inline constexpr int kMsgMore = 0x8000;

// errno values that callers test after a failed call; net.cpp checks them
// against the system's.
inline constexpr int kErrWouldBlock = 11;   // nothing to do now; also a SO_RCVTIMEO time-out
inline constexpr int kErrInProgress = 115;  // non-blocking connect started
inline constexpr int kErrConnRefused = 111;
inline constexpr int kErrConnReset = 104;
inline constexpr int kErrAddrInUse = 98;     // bind: another socket holds the address and port

// The errno of the calling thread's last failed socket call.
int LastSocketError();

// A new blocking TCP socket, IPv4 or IPv6, or INVALID_SOCKET.
SOCKET CreateTcpSocket(bool ipv6 = false);
// A new TCP socket of the IPv4 or the IPv6 family, non-blocking from the
// start (for a connect with a time-out), or INVALID_SOCKET.
SOCKET CreateNonBlockingTcpSocket(bool ipv6 = false);
// closesocket: 0, or -1 (an invalid socket included).
int CloseSocket(SOCKET s);
// Closes with a reset (RST) instead of an orderly end: SO_LINGER with time 0.
int AbortiveClose(SOCKET s);
// shutdown with SD_RECEIVE, SD_SEND or SD_BOTH: 0 or -1.
int Shutdown(SOCKET s, int how);

// ioctlsocket(FIONBIO): 0 or -1.
int SetNonBlocking(SOCKET s, bool on);
// True when the socket is in non-blocking mode; false also when it can't be read.
bool IsNonBlocking(SOCKET s);

// connect to an address and a port in network byte order: 0 when connected,
// -1 otherwise; a non-blocking socket gives -1 with kErrInProgress.
int Connect(SOCKET s, uint32_t addrNet, uint16_t portNet);

// An IPv4 address (the first 4 bytes) or an IPv6 address, in network byte order.
struct IpAddress {
  bool m_bIPv6 = false;
  uint8_t m_bytes[16] = {};
  bool operator==(const IpAddress& other) const;
};
// An address written as dotted IPv4 or as IPv6 text (without brackets).
bool ParseIpAddress(const std::string& text, IpAddress* address);
// The address as text: dotted for IPv4, "[...]" in the shortest form for IPv6.
std::string IpAddressText(const IpAddress& address);
// connect to `address` (the socket's family must match) and a port in host
// byte order, like Connect.
int ConnectTo(SOCKET s, const IpAddress& address, uint16_t portHost);
// bind to `address` (the socket's family must match) and a port in host byte
// order: 0 or -1.
int BindTo(SOCKET s, const IpAddress& address, uint16_t portHost);

// Wait for one socket: 1 when ready, 0 when `ms` passed first, -1 on error.
// Readable includes a closed or reset peer and a pending accept; writable
// includes a finished connect, successful or not (see PendingSocketError).
int WaitReadable(SOCKET s, uint32_t ms);
int WaitWritable(SOCKET s, uint32_t ms);
// select for readability of several sockets (duplicates allowed): the number
// of sockets that are ready, 0 when `ms` passed first, -1 on error (an invalid
// socket among them included). ready[i] tells for sockets[i]; left false on
// time-out and error.
int SelectReadable(const SOCKET* sockets, bool* ready, int count, uint32_t ms);

// The same for writability (a connect that finished, well or not).
int SelectWritable(const SOCKET* sockets, bool* ready, int count, uint32_t ms);

// SO_ERROR: the socket's pending error (0 for none), consumed by the read;
// -1 when the option can't be read.
int PendingSocketError(SOCKET s);

// setsockopt wrappers: 0 on success, -1 on failure.
int SetTcpNoDelay(SOCKET s, bool on);
// Time-outs in ms for blocking receives and sends; 0 means none, as on Windows.
int SetRecvTimeoutMs(SOCKET s, uint32_t ms);
int SetSendTimeoutMs(SOCKET s, uint32_t ms);
// The receive and send time-outs in milliseconds (0: none), or -1.
long GetRecvTimeoutMs(SOCKET s);
long GetSendTimeoutMs(SOCKET s);
// SO_REUSEADDR. Winsock accepts a one-byte value; Linux wants an int, which
// this call passes whatever the caller's value width was.
int SetReuseAddr(SOCKET s, bool on);
// getsockopt(TCP_NODELAY) into *on: 0 or -1.
int GetTcpNoDelay(SOCKET s, bool* on);

// bind to an address and a port in network byte order: 0 or -1.
int Bind(SOCKET s, uint32_t addrNet, uint16_t portNet);
int Listen(SOCKET s, int backlog);
// accept: the new blocking socket, or INVALID_SOCKET. The peer's address goes
// to *peerAddr as text (IpAddressText) and its port, in network byte order as it stands
// in the socket address, to *peerPortNet; both may be null.
SOCKET Accept(SOCKET s, std::string* peerAddr, uint16_t* peerPortNet);

// recv and send: the byte count, 0 for a peer's orderly close (recv), or -1.
int Recv(SOCKET s, char* buffer, int length, int flags);
int Send(SOCKET s, const char* data, int length, int flags);
// The most pieces SendInPieces hands over in one call: enough for a large
// answer, well below IOV_MAX.
inline constexpr size_t kMaxSendPieces = 64;
// Sends `data` as consecutive pieces of at most `piece` bytes handed to the
// kernel together in one call (a gathered send): the bytes on the wire are
// the same as from one Send per piece. Returns the bytes taken, which may be
// fewer than `size` (a time-out or a full buffer after some went, or more
// than kMaxSendPieces pieces), or -1 when none could be sent.
long SendInPieces(SOCKET s, const char* data, size_t size, size_t piece, int flags);

// getsockname: the local port (IPv4 or IPv6) in host byte order into *portHost; 0 or -1.
int GetSockNamePort(SOCKET s, uint16_t* portHost);
// getpeername of a connected socket whose peer has an IPv4 address (an IPv6
// socket's peer too when its address is IPv4 written as IPv6,
// "::ffff:a.b.c.d"): the address in network byte order into *addrNet and the
// port in host byte order into *portHost; 0, or -1 with both unchanged (also
// for any other IPv6 peer).
int GetPeerName(SOCKET s, uint32_t* addrNet, uint16_t* portHost);
// getpeername of a connected socket, either family: the peer's address into
// *address (an IPv4 address written as IPv6, "::ffff:a.b.c.d", as IPv4) and
// its port in host byte order into *portHost; 0, or -1 with both unchanged.
int GetPeerAddress(SOCKET s, IpAddress* address, uint16_t* portHost);

// Every address of a host name (IPv4 or IPv6 text accepted, without
// brackets), both families, in the resolver's order of preference, each
// once. False when the name doesn't resolve. Thread-safe. Names under
// ".invalid" fail at once, without a query.
bool ResolveHost(const std::string& host, std::vector<IpAddress>* addresses);
// The order in which connections are tried: the families take turns, the
// family of the resolver's first address first, each family in the
// resolver's order (RFC 8305, section 4).
std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses);

// Makes `host` resolve to `addresses`, in that order, without a name server,
// so tests can give names to local servers; no addresses remove the entry.
void SetResolveOverrideForTesting(const std::string& host, std::vector<IpAddress> addresses);
// The same with one IPv4 address in network order; 0 removes the entry.
void SetResolveOverrideForTesting(const std::string& host, uint32_t addrNet);
// inet_addr: dotted text to an address in network byte order, kInaddrNone for
// anything else (text cut at a NUL byte is judged up to it).
uint32_t InetAddr(const std::string& text);
// inet_ntoa without the shared buffer: an address in network byte order as dotted text.
std::string InetNtoa(uint32_t addrNet);

uint16_t Htons(uint16_t v);
uint16_t Ntohs(uint16_t v);
uint32_t Htonl(uint32_t v);
uint32_t Ntohl(uint32_t v);

// Makes SIGPIPE ignored for the whole process, so that a write to a closed
// peer through any path (a pipe, io_uring, a library) fails with EPIPE instead
// of ending the process. Safe to call more than once and from any thread.
void IgnoreSigpipe();

}  // namespace platform
