// The registry of named trace logs in one log folder, and of named loggers,
// reached through the global g_loggerManager.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "logging/trace_log.h"
#include "support/thread_util.h"

class CLoggerManager {
 public:
  CLoggerManager();
  // Destroys every logger and every trace log of the registry.
  virtual ~CLoggerManager();
  CLoggerManager(const CLoggerManager&) = delete;
  CLoggerManager& operator=(const CLoggerManager&) = delete;

  // Keeps the folder, with a "/" appended when it is not empty and does not
  // end in one. Called once at start-up before other threads use the
  // registry; takes no lock.
  void SetLogDir(const std::string& strDir);
  const std::string& GetLogDir() const { return m_strLogDir; }

  // The trace log of that name, made on first request as the emptied file
  // <log folder><name>.log. A null name asks for a new log under a fresh GUID.
  // The registry keeps ownership.
  CTraceLog* GetLog(const char* pszName);
  // Destroys a log of the registry: 1, or 0 (nothing done) when it holds no
  // such log.
  int RemoveLog(CTraceLog* pLog);

  // The logger of that name, made on first request without handlers or
  // formatter; the same pointer for the same name until it is removed. The
  // registry keeps ownership.
  CLogger* GetLogger(const std::string& strName);
  // Destroys the logger of that name: 1, or 0 (nothing done) when there is
  // none. Its pointer must no longer be in use.
  int RemoveLogger(const std::string& strName);

 private:
  CLock m_lock;  // guards m_mapLogs and m_mapLoggers
  std::string m_strLogDir;
  std::map<std::string, std::unique_ptr<CTraceLog>> m_mapLogs;
  std::map<std::string, std::unique_ptr<CLogger>> m_mapLoggers;
};

extern CLoggerManager g_loggerManager;

// The logs folder of this installation, ending in "/":
// $XDG_STATE_HOME/ombrel/logs/, or ~/.local/state/ombrel/logs/ when the
// variable is unset. Empty when neither it nor HOME is set.
std::string DefaultLogDir();
