#include "support/tcp_client.h"

#include <utility>

CTcpClient::CTcpClient(const std::string& strHost, uint16_t nPort,
                       std::unique_ptr<ISocketIOTrace> pTrace)
    : m_strHost(strHost), m_nPort(nPort) {
  // Made here rather than in the initialiser list: the trace looks at this
  // client (host and port) when it is attached.
  m_pModal = std::make_unique<CAsioSocketIOModal>(this, std::move(pTrace));
}

CTcpClient::~CTcpClient() {
  Close();
}
