#include "proxy/tunnel_router.h"

#include <utility>

#include "http_server/http_serv.h"
#include "proxy/authority.h"
#include "proxy/request_serialize.h"
#include "support/string_util.h"

CTunnelRouter::CTunnelRouter(Decider decider, std::string host, uint16_t port, bool fixedOrigin)
    : m_decider(std::move(decider)),
      m_strHost(std::move(host)),
      m_nPort(port),
      m_bFixedOrigin(fixedOrigin) {
  m_strHostValue = JoinHostPort(m_strHost, m_nPort);
}

bool CTunnelRouter::InHead() const {
  return !m_bEnded && m_splitter.m_nBodyLeft == 0 && !m_splitter.m_strBuffer.empty();
}

bool CTunnelRouter::Feed(const std::string& data, std::vector<CTunnelStep>* steps) {
  if (m_bEnded) return false;
  m_splitter.Split(data, m_pieces);
  for (CHttpPiece& piece : m_pieces) {
    CTunnelStep step;
    if (piece.m_nType == HTTP_PIECE_HEAD) {
      // The head is read as the origin will read it; it is keyed and sent
      // where its target or Host points, as a first request is, and without
      // either to the previous request's host (which the forwarded head
      // then names, so the origin serves what was decided).
      CRequestReading reading;
      const int refused = ReadRequestHead(piece.m_strData, &reading);
      if (refused != 0 || piece.m_strData.compare(0, 8, "CONNECT ") == 0) {
        // CONNECT inside a tunnel would open a second one undecided.
        step.m_eKind = CTunnelStep::ETS_REFUSE;
        step.m_nFramingError = refused != 0 ? refused : 400;
        m_bEnded = true;
        steps->push_back(std::move(step));
        return false;
      }
      if (reading.m_strAuthority.empty()) reading.m_strAuthority = m_strHostValue;
      CHttpRequest request;
      ParseRequestHead(request, piece.m_strData.substr(0, piece.m_strData.size() - 4));
      request.m_strPath = reading.Path();
      CRequestDecision decision;
      if (m_decider) {
        decision = m_decider(request, reading);
      } else {
        decision.m_eOutcome = ERO_PASS_THROUGH;
        SplitHostValue(reading.m_strAuthority, &decision.m_strHostKey, &decision.m_nPort,
                       reading.m_bHttps ? 443 : 80);
      }
      if (decision.m_eOutcome != ERO_PASS_THROUGH && decision.m_eOutcome != ERO_RELAY) {
        step.m_eKind = CTunnelStep::ETS_ANSWER;
        step.m_request = std::move(request);
        step.m_decision = std::move(decision);
        m_bEnded = true;
        steps->push_back(std::move(step));
        return false;
      }
      m_strHostValue = reading.m_strAuthority;
      if (!m_bFixedOrigin) {
        m_strHost = decision.m_strHostKey;
        m_nPort = decision.m_nPort;
      }
      piece.m_strData = HeadForOrigin(piece.m_strData, reading, reading.m_strAuthority);
    }
    step.m_strHost = m_strHost;
    step.m_nPort = m_nPort;
    step.m_strData = std::move(piece.m_strData);
    steps->push_back(std::move(step));
  }
  // A head that grows past the first request's limit without its blank line
  // is never going to be decided: it is not held any longer either.
  if (m_splitter.m_nBodyLeft == 0 && m_splitter.m_strBuffer.size() > kHttpMaxHeadBytes) {
    CTunnelStep step;
    step.m_eKind = CTunnelStep::ETS_REFUSE;
    step.m_nFramingError = 400;
    m_bEnded = true;
    steps->push_back(std::move(step));
    return false;
  }
  return true;
}
