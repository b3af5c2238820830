// A CONNECT tunnel ("connect tunnel", apart from the pass-through tunnel of
// plain requests): the CONNECT head and its decision on the host, the
// client's first bytes (a TLS ClientHello is decided again by its server
// name; plain HTTP inside has every head decided like a pass-through), the
// refusal over TLS when interception is on, and the relay of the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/filter_lists.h"
#include "http_server/http_message.h"
#include "http_server/http_serv.h"
#include "platform/net.h"
#include "proxy/decision_line.h"
#include "proxy/tunnel.h"
#include "proxy/tunnel_router.h"

namespace tls {
class CInterceptor;
}

// A connect tunnel carries whole downloads in TLS records of up to 16 KiB:
// larger reads halve and halve again the calls per megabyte.
inline constexpr int kConnectReadSize = 65536;
// Browsers keep HTTPS connections open far longer than plain requests, so
// only 10 minutes of silence both ways end a connect tunnel.
inline constexpr uint32_t kConnectTunnelIdleTimeoutMs = 600000;
// How long a connect tunnel waits for the client's first bytes to be told.
inline constexpr uint32_t kClientHelloTimeoutMs = 10000;

// What a "CONNECT host:port" gets.
enum EConnectOutcome {
  ECO_REFUSE,     // 403: no server named, the own address, a control name, or
                  // a port a protected account may not reach
  ECO_TUNNEL,     // a connect tunnel to the origin
  ECO_BLACK,      // refused: the block page
  ECO_DANGER,     // refused: the danger page
  ECO_PAGE,       // the page host: over TLS (interception ready) a redirect to
                  // its http:// page, else 403; never a tunnel
  ECO_NO_ANSWER,  // no configuration (shutting down): closed without a word
};

struct CConnectDecision {
  EConnectOutcome m_eOutcome = ECO_REFUSE;
  std::string m_strHost;     // the host as written, without IPv6 brackets
  std::string m_strHostKey;  // its canonical key
  uint16_t m_nPort = 0;
  // For the decision log, as CRequestDecision's: set when the port list or
  // the host lists decided (ECO_REFUSE for a port is EDV_PORT).
  bool m_bFiltered = false;
  EDecisionVerdict m_eVerdict = EDV_ALLOWED;
  EMatchedList m_eList = EML_NONE;
};

// Splits an authority-form target ("host:port", "[v6]:port"): the host
// without brackets and a port in 1..65535, both required. False for anything
// else (no port, a port with other than digits, an empty host, a host holding
// a byte that names no server: blank, control, '/', '@', or '[' and ']' other
// than around an IPv6 literal).
bool SplitConnectTarget(const std::string& target, std::string* host, uint16_t* port);

// Decides a CONNECT to `target` for a proxy listening on 127.0.0.1:`listenPort`:
// the own address and the control names are refused, never tunnelled to;
// the page host is the proxy's own (unfiltered or not, whatever the lists
// say); in the system mode a filtered client may reach only the ports of
// m_vecConnectPorts (any other could carry anything past an allowed host);
// then the host-level decision (URL lists can't apply: only the host is
// known). `unfiltered` as for DecideRequest.
CConnectDecision DecideConnect(const std::string& target, uint16_t listenPort,
                               const CFilterLists* lists, bool unfiltered);

// What a client sends first into a connect tunnel, and so how the tunnel is
// watched.
enum EConnectTunnelStart {
  ECTS_TLS,    // a ClientHello, read whole: decide its server name, then pass
  ECTS_HTTP,   // an HTTP request head: decide every head, as a pass-through does
  ECTS_OTHER,  // neither, or the origin spoke first: pass under the CONNECT's decision
  ECTS_CLOSE,  // the client closed, or a TLS handshake that can't be read whole
               // within its limits: close the tunnel, never pass it
};

// Looks at the client's first bytes without taking them from the socket
// (they stay for whoever reads next: the origin's relay, a TLS server, the
// head router). `early`: bytes of the client's already taken from the
// socket, which come before the ones peeked at. Waits up to `firstByteMs`
// for a first byte, or for `origin` (when valid) to speak first (a TLS
// server never does: ECTS_OTHER); from the first byte on, the start must be
// told within `helloMs`. A first byte 0x16 starts a TLS handshake: its
// ClientHello must be complete and parse (any record version, split over
// records, up to tls::kMaxClientHelloBytes) or the tunnel closes. Bytes
// that open like a request line (after optional blank lines, an upper-case
// method and a blank) are HTTP, also when the line is still incomplete at
// the deadline, so that a router refuses what it can't read. *serverName:
// the TLS server name for ECTS_TLS (empty when the hello names none).
EConnectTunnelStart PeekConnectTunnelStart(platform::SOCKET browser, platform::SOCKET origin,
                                           uint32_t firstByteMs, uint32_t helloMs,
                                           const std::string& early, std::string* serverName);

// What a connect tunnel is handed by the server that read its CONNECT.
struct CConnectTunnelContext {
  uint16_t m_nListenPort = 0;
  // The configuration the CONNECT is decided on; null while shutting down
  // (the client then gets no answer).
  std::shared_ptr<const CFilterLists> m_pLists;
  // The lists do not apply to the client: paused, or an account the system
  // service does not protect.
  bool m_bUnfiltered = false;
  // The interception of refused hosts, when the configuration asks for it
  // and the CA is there; null otherwise (refused tunnels then get 403).
  std::shared_ptr<tls::CInterceptor> m_pInterceptor;
  // The wait for the client's first byte and the tunnel's idle time; the
  // time for its first bytes to be told.
  uint32_t m_nIdleMs = kConnectTunnelIdleTimeoutMs;
  uint32_t m_nHelloMs = kClientHelloTimeoutMs;
  // Plain HTTP inside: the decision of each head, and what the proxy sends
  // for a head it does not forward.
  CTunnelRouter::Decider m_decider;
  TunnelAnswer m_answer;
  // The decision log: told what the filter decided for the tunnel's host
  // (the CONNECT's, or the ClientHello's server name that refused it); may
  // be empty.
  std::function<void(EDecisionVerdict, EMatchedList, const std::string& host)> m_record;
};

// Answers "CONNECT host:port" on `pConnection` and, when allowed, runs the
// connect tunnel until it ends: 403 for a target refused outright (a port
// outside [Protect] ConnectPorts for a protected account included), the block
// or danger page over TLS (or 403) for a refused host, for the page host a
// redirect over TLS to the same path on http:// (or 403), 502 when the
// origin can't be reached. Returns when done; the connection closes the browser
// socket.
void RunConnectTunnel(CHttpServConnection* pConnection, const CHttpRequest& request,
                      const CConnectTunnelContext& context);
