// The browser side of a pass-through tunnel, without sockets: cuts the
// browser's byte stream into requests, has every request head decided like a
// first request, and says where each piece goes. A head the decision answers
// itself (or whose framing is refused) ends the tunnel: nothing after it is
// routed anywhere, so no request reaches an origin the lists forbid, however
// the browser frames or pipelines its requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http_server/http_message.h"
#include "proxy/request_decision.h"

struct CTunnelStep {
  enum EKind {
    ETS_SEND,    // m_strData goes to the origin m_strHost:m_nPort
    ETS_ANSWER,  // the proxy answers m_request itself (m_decision); the tunnel ends
    ETS_REFUSE,  // the head's framing is refused (m_nFramingError); the tunnel ends
  };
  EKind m_eKind = ETS_SEND;
  std::string m_strHost;  // ETS_SEND: the canonical host key of the request
  uint16_t m_nPort = 0;   // its port; 0 names no server
  std::string m_strData;  // ETS_SEND: a rewritten head or body bytes
  CHttpRequest m_request;
  CRequestDecision m_decision;
  int m_nFramingError = 0;
};

class CTunnelRouter {
 public:
  // Decides one request as read (its m_strAuthority is where it goes); the
  // server's decision (DecideRequest on a fresh list snapshot).
  using Decider =
      std::function<CRequestDecision(const CHttpRequest& request, const CRequestReading& reading)>;

  // `host` and `port`: the origin of the request that opened the tunnel, where
  // body bytes of a head without a host of its own would go. With
  // `fixedOrigin` (plain HTTP inside a connect tunnel, where the client talks
  // to that origin itself) every allowed piece goes there, whatever host its
  // head names; the decision still takes the named host.
  CTunnelRouter(Decider decider, std::string host, uint16_t port, bool fixedOrigin = false);

  // Appends the steps for `data`, the next bytes from the browser. False once
  // the tunnel must end (its last step, if any, is then an ETS_ANSWER or
  // ETS_REFUSE); every later call adds nothing and gives false.
  // Every head is read as an origin reads it (ReadRequestHead); one it
  // refuses, a CONNECT, or a head that grows past kHttpMaxHeadBytes without
  // its end gives ETS_REFUSE. A forwarded head is made ready for its origin
  // (HeadForOrigin).
  bool Feed(const std::string& data, std::vector<CTunnelStep>* steps);

  // True while part of a head has arrived and its end has not: the tunnel
  // gives such a head a deadline.
  bool InHead() const;

 private:
  Decider m_decider;
  CHttpSplitter m_splitter;
  std::vector<CHttpPiece> m_pieces;
  std::string m_strHost;  // where the current request's body goes
  uint16_t m_nPort;
  std::string m_strHostValue;  // authority of the last request, where one without any goes
  bool m_bFixedOrigin;
  bool m_bEnded = false;
};
