#include "app/connection_proxy.h"

#include "platform/dialup.h"
#include "platform/internet_settings.h"

namespace {

std::string NameOf(const char* pszConnection) {
  return pszConnection != nullptr ? std::string(pszConnection) : std::string();
}

}  // namespace

int EnumRasConnectionNames(std::vector<std::string>& names) {
  names = platform::ActiveDialUpInterfaces();
  return static_cast<int>(names.size());
}

int SaveConnectionOptions(const char* pszConnection, CConnectionOptions* pOptions) {
  FreeSavedOptions(pOptions);
  pOptions->m_strConnection = NameOf(pszConnection);
  platform::ConnectionSettings settings;
  const int error = platform::QueryConnectionSettings(pOptions->m_strConnection, &settings);
  if (error != 0) return error;
  pOptions->m_strProxyServer = settings.strProxyServer;
  pOptions->m_dwFlags = settings.nFlags;
  pOptions->m_strProxyBypass = settings.strProxyBypass;
  pOptions->m_bSaved = true;
  return 0;
}

void FreeSavedOptions(CConnectionOptions* pOptions) {
  *pOptions = CConnectionOptions();
}

int SetConnectionProxy(const char* pszConnection, const char* pszHost, int nPort, bool bHttps) {
  platform::ConnectionSettings settings;
  const std::string address = NameOf(pszHost) + ":" + std::to_string(nPort);
  settings.strProxyServer = "http=" + address + ";";
  if (bHttps) settings.strProxyServer += "https=" + address + ";";
  settings.nFlags = platform::kProxyTypeDirect | platform::kProxyTypeProxy;
  return platform::SetConnectionSettings(NameOf(pszConnection), settings);
}

int SetConnectionDirect(const char* pszConnection) {
  platform::ConnectionSettings settings;
  settings.nFlags = platform::kProxyTypeDirect;
  return platform::SetConnectionSettings(NameOf(pszConnection), settings);
}
