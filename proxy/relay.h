// The two roads an allowed request takes to its origin server: the filtered
// relay (rewritten to HTTP/1.0, the answer collected, filtered and handed back
// to the pipeline, or streamed when it is large or a video) and the
// pass-through tunnel (bytes flow both ways on the browser connection's
// thread; every further request head in it is decided like a first request
// before it goes anywhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "http_server/http_message.h"
#include "http_server/http_serv.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "proxy/tunnel_router.h"

class CProxyHttpServ;

inline constexpr uint32_t kRelayConnectTimeoutMs = 30000;  // every connect to an origin
inline constexpr uint32_t kOriginIoTimeoutMs = 60000;      // filtered relay's origin socket
inline constexpr int kFilteredReadSize = 10240;
inline constexpr int kTunnelReadSize = 8192;
// A CONNECT tunnel carries whole downloads in TLS records of up to 16 KiB:
// larger reads halve and halve again the calls per megabyte.
inline constexpr int kConnectReadSize = 65536;
inline constexpr uint32_t kIdleTimeoutMs = 20000;  // tunnel and stream relay
inline constexpr uint32_t kStreamThreshold = 1048576;
inline constexpr uint16_t kDefaultPort = 80;
// A CONNECT tunnel: browsers keep HTTPS connections open far longer than
// plain requests, so only 10 minutes of silence both ways end one.
inline constexpr uint32_t kConnectIdleTimeoutMs = 600000;
// How long a CONNECT tunnel waits for the client's first bytes.
inline constexpr uint32_t kClientHelloTimeoutMs = 10000;
// An origin whose header block grows past this many bytes without its blank
// line is given up like one that closes before it: nothing is sent. Bounds
// what a relay holds for a header that never ends.
inline constexpr size_t kMaxResponseHeadBytes = 1048576;

// One filtered relay. The pipeline owns everything it points to and waits for
// m_pDoneEvent before it lets go of them; the job never touches the record
// after signalling.
struct CRelayJob {
  CProxyHttpServ* m_pServer = nullptr;
  CHttpServConnection* m_pConnection = nullptr;  // its socket gets a streamed answer
  CHttpRequest* m_pRequest = nullptr;            // the pipeline's copy; the job edits its headers
  // Where the decision sent the request: the canonical host key and port.
  std::string m_strHostKey;
  uint16_t m_nPort = 0;
  std::string* m_pResponse = nullptr;       // out: the answer to send, empty for none
  platform::Event* m_pDoneEvent = nullptr;  // auto-reset, signalled once at the end
};

// The pool routine of a filtered relay; returns 0.
unsigned RelayJobProc(CRelayJob* pJob);

// Runs the filtered relay of `request` to `hostKey`:`port` (where the
// decision sent it) for `pConnection` as a long pool work item and waits for
// it; the answer to send (empty for none) goes to `response`. False, with
// nothing waited for, when the pool refused the job: nobody would ever
// signal its event.
bool RunFilteredRelay(CProxyHttpServ* pServer, CHttpServConnection* pConnection,
                      CHttpRequest& request, const std::string& hostKey, uint16_t port,
                      std::string& response);

// What a tunnel does with a request its router answers itself (an
// ETS_ANSWER or ETS_REFUSE step): send that answer to the browser. Called on
// the tunnel's thread after the origin has answered what it was sent before;
// the tunnel then ends.
using TunnelAnswer = std::function<void(const CTunnelStep& step)>;

// Connects to host:port and runs the tunnel; returns when it has ended, with
// the origin socket closed. The browser socket stays open (its connection
// closes it). `next`: bytes the browser sent after the first request, which
// are routed before anything else is read. Without a `decider` every further
// request goes where its host points, unchecked (only for tests of the relay
// itself).
void PassThrough(platform::SOCKET browser, const std::string& host, uint16_t port,
                 const std::string& initial, const std::string& next = std::string(),
                 const CTunnelRouter::Decider& decider = {}, const TunnelAnswer& answer = {});

// The two-way tunnel. `origin` and `label` ("host:port") follow the requests
// that move the tunnel to another origin; on return `origin` is the socket the
// caller must close (INVALID_SOCKET when a reconnect failed). Every browser
// byte, `next` first, goes through `router`. Returns 0.
int TunnelLoop(platform::SOCKET browser, platform::SOCKET& origin, std::string& label,
               const std::string& initial, CTunnelRouter& router, const std::string& next,
               const TunnelAnswer& answer);

// Sends `initial` to the browser, then copies bytes both ways, `readSize`
// bytes a read at most, until `idleMs` of silence both ways (0: the relay's
// idle time, 20 s), a close or a failed send. Returns 0; closes neither
// socket.
int StreamRelay(platform::SOCKET origin, platform::SOCKET browser, const std::string& initial,
                uint32_t idleMs = 0, int readSize = kTunnelReadSize);

// Connects to an origin by host text and port, with the relay's connect
// time-out. False (and INVALID_SOCKET) for an empty host, one holding a NUL
// byte, port 0, or a failed connect.
bool ConnectToOrigin(platform::SOCKET* origin, const std::string& host, uint16_t port);

// What a client sends first into a CONNECT tunnel, and so how the tunnel is
// watched.
enum ETunnelStart {
  ETST_TLS,    // a ClientHello, read whole: decide its server name, then pass
  ETST_HTTP,   // an HTTP request head: decide every head, as a pass-through does
  ETST_OTHER,  // neither, or the origin spoke first: pass under the CONNECT's decision
  ETST_CLOSE,  // the client closed, or a TLS handshake that can't be read whole
               // within its limits: close the tunnel, never pass it
};

// Looks at the client's first bytes without taking them from the socket
// (they stay for whoever reads next: the origin's relay, a TLS server, the
// head router). `early`: bytes of the client's already taken from the
// socket, which come before the ones peeked at. Waits up to `firstByteMs`
// for a first byte, or for `origin` (when valid) to speak first (a TLS
// server never does: ETST_OTHER); from the first byte on, the start must be
// told within `helloMs`. A first byte 0x16 starts a TLS handshake: its
// ClientHello must be complete and parse (any record version, split over
// records, up to tls::kMaxClientHelloBytes) or the tunnel closes. Bytes
// that open like a request line (after optional blank lines, an upper-case
// method and a blank) are HTTP, also when the line is still incomplete at
// the deadline, so that a router refuses what it can't read. *serverName:
// the TLS server name for ETST_TLS (empty when the hello names none).
ETunnelStart PeekTunnelStart(platform::SOCKET browser, platform::SOCKET origin,
                             uint32_t firstByteMs, uint32_t helloMs, const std::string& early,
                             std::string* serverName);

// Tests only: the idle wait of the tunnel and the stream relay, which is also
// the send time-out they put on both sockets (kIdleTimeoutMs unless changed;
// 0 restores it).
void SetRelayIdleTimeoutForTesting(uint32_t ms);
