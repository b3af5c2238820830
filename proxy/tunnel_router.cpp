#include "proxy/tunnel_router.h"

#include <utility>

#include "proxy/relay.h"
#include "support/string_util.h"

namespace {

// True when the parse found a request line of three tokens whose last is an
// HTTP version.
bool IsRequestLine(const CHttpRequest& request, const std::string& head) {
  if (request.m_strMethod.empty()) return false;
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t version = line.rfind(' ');
  return version != std::string::npos && line.compare(version + 1, 5, "HTTP/") == 0;
}

}  // namespace

CTunnelRouter::CTunnelRouter(Decider decider, std::string host, uint16_t port)
    : m_decider(std::move(decider)), m_strHost(std::move(host)), m_nPort(port) {
  m_strHostValue = JoinHostPort(m_strHost, m_nPort);
}

bool CTunnelRouter::Feed(const std::string& data, std::vector<CTunnelStep>* steps) {
  if (m_bEnded) return false;
  m_splitter.Split(data, m_pieces);
  for (CHttpPiece& piece : m_pieces) {
    CTunnelStep step;
    if (piece.m_nType == HTTP_PIECE_HEAD) {
      // The request is keyed and sent where its Host header points, as a
      // first request is; without one, where its absolute URL points, else
      // to the previous request's host.
      CHttpRequest request;
      ParseRequestHead(request, piece.m_strData.substr(0, piece.m_strData.size() - 4));
      const bool isRequest = IsRequestLine(request, piece.m_strData);
      std::string urlHost = m_strHostValue;
      RewriteTunnelHead(piece.m_strData, urlHost);
      const auto hostIt = request.m_mapHeaders.find("Host");
      m_strHostValue =
          hostIt != request.m_mapHeaders.end() && !hostIt->second.empty() ? hostIt->second
                                                                          : urlHost;
      // A head that is no request ("method target HTTP/version") can't be
      // decided: an origin might still read a request in it.
      const int refused = isRequest ? CheckRequestFraming(request.m_strHead) : 400;
      if (refused != 0) {
        step.m_eKind = CTunnelStep::ETS_REFUSE;
        step.m_nFramingError = refused;
        m_bEnded = true;
      } else {
        CRequestDecision decision;
        if (m_decider) {
          decision = m_decider(request, m_strHostValue);
        } else {
          decision.m_eOutcome = ERO_PASS_THROUGH;
          SplitHostValue(m_strHostValue, &decision.m_strHostKey, &decision.m_nPort);
        }
        if (decision.m_eOutcome == ERO_PASS_THROUGH || decision.m_eOutcome == ERO_RELAY) {
          m_strHost = decision.m_strHostKey;
          m_nPort = decision.m_nPort;
        } else {
          step.m_eKind = CTunnelStep::ETS_ANSWER;
          step.m_request = std::move(request);
          step.m_decision = std::move(decision);
          m_bEnded = true;
        }
      }
      if (m_bEnded) {
        steps->push_back(std::move(step));
        return false;
      }
    }
    step.m_strHost = m_strHost;
    step.m_nPort = m_nPort;
    step.m_strData = std::move(piece.m_strData);
    steps->push_back(std::move(step));
  }
  return true;
}
