/*
 * Keeps trace logs and loggers in two maps keyed by name, both guarded by one lock, and hands out
 * raw pointers while the maps keep ownership. A pointer stays valid until its entry is removed or
 * the manager is destroyed. Each log's path is fixed when the log is made, so SetLogDir must come
 * first.
 */
#include "logging/logger_manager.h"

#include <memory>
#include <utility>

#include "platform/ansi.h"
#include "platform/xdg.h"
#include "support/string_util.h"

CLoggerManager g_loggerManager;

CLoggerManager::CLoggerManager() = default;

CLoggerManager::~CLoggerManager() {
  CLockRerav guard(m_lock);
  m_mapLoggers.clear();
  m_mapLogs.clear();
}

void CLoggerManager::SetLogDir(const std::string& strDir) {
  m_strLogDir = strDir;
  if (!m_strLogDir.empty() && m_strLogDir.back() != '/') m_strLogDir.push_back('/');
}

CTraceLog* CLoggerManager::GetLog(const char* pszName) {
  // A null name becomes a new GUID string, made before locking, so each such call gets a file of
  // its own.
  const std::string strName = pszName != nullptr ? std::string(pszName) : NewGuidString();
  CLockRerav guard(m_lock);
  auto it = m_mapLogs.find(strName);
  if (it != m_mapLogs.end()) return it->second.get();
  // Opened without append, so an old file under that name is emptied. Folder "/var/logs/" and name
  // "net" give "/var/logs/net.log".
  auto pLog = std::make_unique<CTraceLog>(m_strLogDir + strName + ".log", /*bAppend=*/false);
  CTraceLog* pResult = pLog.get();
  m_mapLogs.emplace(strName, std::move(pLog));
  return pResult;
}

int CLoggerManager::RemoveLog(CTraceLog* pLog) {
  CLockRerav guard(m_lock);
  for (auto it = m_mapLogs.begin(); it != m_mapLogs.end(); ++it) {
    if (it->second.get() == pLog) {
      m_mapLogs.erase(it);
      return 1;
    }
  }
  return 0;
}

CLogger* CLoggerManager::GetLogger(const std::string& strName) {
  CLockRerav guard(m_lock);
  // operator[] inserts an empty slot for a new name. Filling it under the same lock gives
  // concurrent first callers one logger.
  std::unique_ptr<CLogger>& pLogger = m_mapLoggers[strName];
  if (!pLogger) pLogger = std::make_unique<CLogger>();
  return pLogger.get();
}

int CLoggerManager::RemoveLogger(const std::string& strName) {
  std::unique_ptr<CLogger> pLogger;
  {
    CLockRerav guard(m_lock);
    auto it = m_mapLoggers.find(strName);
    if (it == m_mapLoggers.end()) return 0;
    pLogger = std::move(it->second);
    m_mapLoggers.erase(it);
  }
  // Destroyed outside the lock: closing its files may take a while, and the
  // other names stay reachable meanwhile.
  return 1;
}

std::string DefaultLogDir() {
  const std::string strDir = platform::OmbrelStateDir();
  return strDir.empty() ? std::string() : platform::Utf8ToAnsiString(strDir) + "logs/";
}
