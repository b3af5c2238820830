// The least TCP client on the socket I/O model: a host name and port, the
// model, and event handlers that do nothing until a derived class gives them
// work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/socket_io_modal.h"

class CTcpClient : public ISocketIOHost {
 public:
  // Takes ownership of `pTrace` (null: no traces), which learns this client
  // as the model's owner at once.
  CTcpClient(const std::string& strHost, uint16_t nPort,
             std::unique_ptr<ISocketIOTrace> pTrace = nullptr);
  // Close, then the model goes.
  ~CTcpClient() override;
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  bool Connect() { return m_pModal->Connect(m_strHost, m_nPort); }
  bool ConnectLater(uint32_t nDelayMs) {
    return m_pModal->ConnectLater(m_strHost, m_nPort, nDelayMs);
  }
  void Disconnect() { m_pModal->Disconnect(); }
  bool Send(const std::string& strData) { return m_pModal->Send(strData); }
  bool Connected() { return m_pModal->Connected(); }
  // Ends the model's I/O thread: no event after it returns. A derived class
  // that handles events calls it first in its destructor.
  void Close() { m_pModal->Shutdown(); }

  const std::string& GetHost() const { return m_strHost; }
  uint16_t GetPort() const { return m_nPort; }
  CAsioSocketIOModal& Modal() { return *m_pModal; }

  // Milliseconds without a byte before OnRecvTimeout; 0 (the default) for
  // none. Read before each receive.
  void SetRecvTimeout(int nMs) { m_nRecvTimeoutMs = nMs; }

  void OnConnected() override {}
  void OnConnectError(int /*nError*/, const std::string& /*strError*/) override {}
  void OnReceived(const char* /*pData*/, size_t /*nSize*/) override {}
  void OnRecvError(int /*nError*/, const std::string& /*strError*/) override {}
  void OnSend(std::string* /*pBuffer*/) override {}
  void OnSent(size_t /*nBytes*/) override {}
  void OnSendError(int /*nError*/, const std::string& /*strError*/) override {}
  void OnRecvTimeout() override {}
  void OnDisconnected() override {}
  int GetRecvTimeout() override { return m_nRecvTimeoutMs.load(); }

 private:
  const std::string m_strHost;
  const uint16_t m_nPort;
  std::atomic<int> m_nRecvTimeoutMs{0};
  std::unique_ptr<CAsioSocketIOModal> m_pModal;
};
