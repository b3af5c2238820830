// The log that a socket I/O model writes its method traces to. It stays
// silent unless its owner is a CTcpClient for port 7050: then it writes to a
// daily file in the DebugIOMLogger folder of the log folder, each second's
// lines behind a time stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/logger.h"
#include "support/socket_io_modal.h"

class CDebugIOMLogger : public CLogger, public ISocketIOTrace {
 public:
  static constexpr uint16_t kTracedPort = 7050;

  CDebugIOMLogger();
  ~CDebugIOMLogger() override;

  // Stores the owner and, the first time it is a CTcpClient for kTracedPort,
  // switches logging on: a daily file handler on
  // DebugIOMLogger/CTcpClient-<host>_port_<port>]_<guid fields>.log in the log
  // folder (LogFolder) and the date-time formatter.
  void Attach(ISocketIOHost* pOwner) override;
  ISocketIOHost* GetOwner() const { return m_pOwner.load(); }
  bool IsEnabled() const { return m_bEnabled.load() != 0; }

  // While logging is off, these do nothing.
  void Write(const std::string& strText) override;
  void WriteLine(const std::string& strText) override;
  void LogFormat(const char* pszFormat, ...) override __attribute__((format(printf, 2, 3)));

  // The registry's log folder when it has one, else DefaultLogDir(), with
  // "DebugIOMLogger/" appended.
  static std::string LogFolder();

 private:
  std::atomic<ISocketIOHost*> m_pOwner{nullptr};
  std::atomic<int> m_bEnabled{0};
};
