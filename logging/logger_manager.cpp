#include "logging/logger_manager.h"

#include "platform/ansi.h"
#include "platform/xdg.h"
#include "support/string_util.h"

CLoggerManager g_loggerManager;

CLoggerManager::CLoggerManager() = default;

CLoggerManager::~CLoggerManager() {
  CLockRerav guard(m_lock);
  m_mapLogs.clear();
}

void CLoggerManager::SetLogDir(const std::string& strDir) {
  m_strLogDir = strDir;
  if (!m_strLogDir.empty() && m_strLogDir.back() != '/') m_strLogDir.push_back('/');
}

CTraceLog* CLoggerManager::GetLog(const char* pszName) {
  const std::string strName = pszName != nullptr ? std::string(pszName) : NewGuidString();
  CLockRerav guard(m_lock);
  auto it = m_mapLogs.find(strName);
  if (it != m_mapLogs.end()) return it->second.get();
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

std::string DefaultLogDir() {
  const std::string strDir = platform::OmbrelStateDir();
  return strDir.empty() ? std::string() : platform::Utf8ToAnsiString(strDir) + "logs/";
}
