#include "logging/debug_iom_logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logging/logger_manager.h"
#include "support/string_util.h"
#include "support/tcp_client.h"

namespace {

// The four leading groups of a GUID's text form (8-4-4-4-12 hex digits) as
// the numbers "%d" prints: the first as a signed 32-bit value, the others as
// the 16-bit values they are.
void GuidFields(const std::string& strGuid, int* pnFields) {
  std::vector<std::string> vecParts;
  SplitString(strGuid, "-", &vecParts);
  for (int i = 0; i < 4; ++i) {
    const unsigned long nValue =
        i < static_cast<int>(vecParts.size()) ? std::strtoul(vecParts[i].c_str(), nullptr, 16) : 0;
    pnFields[i] = static_cast<int>(static_cast<uint32_t>(nValue));
  }
}

}  // namespace

CDebugIOMLogger::CDebugIOMLogger() = default;

CDebugIOMLogger::~CDebugIOMLogger() = default;

std::string CDebugIOMLogger::LogFolder() {
  const std::string strDir = g_loggerManager.GetLogDir();
  return (strDir.empty() ? DefaultLogDir() : strDir) + "DebugIOMLogger/";
}

void CDebugIOMLogger::Attach(ISocketIOHost* pOwner) {
  m_pOwner = pOwner;
  auto* pClient = dynamic_cast<CTcpClient*>(pOwner);
  if (pClient == nullptr || pClient->GetPort() != kTracedPort) return;
  CLockRerav guard(m_cs);
  // A second attach would open a second file for the same lines.
  if (m_bEnabled.load() != 0) return;
  int nGuid[4];
  GuidFields(NewGuidString(), nGuid);
  const std::string strPath =
      LogFolder() + FormatString("%s-%s_port_%d]_%d_%d_%d_%d.log", "CTcpClient",
                                 pClient->GetHost().c_str(), static_cast<int>(pClient->GetPort()),
                                 nGuid[0], nGuid[1], nGuid[2], nGuid[3]);
  AddHandler(new CDailyRotatingFileLogHandler(strPath));
  SetFormatter(new CDateTimeLogFormatter());
  m_bEnabled = 1;
}

void CDebugIOMLogger::Write(const std::string& strText) {
  if (m_bEnabled.load() == 0) return;
  CLogger::Write(strText);
}

void CDebugIOMLogger::WriteLine(const std::string& strText) {
  if (m_bEnabled.load() == 0) return;
  CLogger::Write(strText + "\n");
}

void CDebugIOMLogger::LogFormat(const char* pszFormat, ...) {
  if (m_bEnabled.load() == 0) return;
  va_list args;
  va_start(args, pszFormat);
  std::string text;
  const bool ok = FormatBounded(&text, pszFormat, args);
  va_end(args);
  if (ok) CLogger::Write(text + "\n");
}
