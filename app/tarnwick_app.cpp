#include "app/tarnwick_app.h"

#include "app/crash_dump.h"
#include "app/tarnwick_dlg.h"
#include "config/proxy_config.h"
#include "logging/logger_manager.h"
#include "platform/ini.h"
#include "platform/single_instance.h"
#include "support/file_util.h"

CIocpRelay* g_pRelay = nullptr;

bool CTarnwickApp::InitConfigPaths(std::string& strIniFile, std::string& strWorkIniFile) {
  const std::string path = GetModulePath();
  if (path.empty()) return false;
  const std::string work = GetTempFilePath("tnw");
  strIniFile = GetIniPathFor(path);
  strWorkIniFile = work;
  platform::SetProfileFile(work);
  return true;
}

bool CTarnwickApp::InitInstance() {
  if (!platform::AcquireSingleInstance(kSingleInstanceName)) return false;
  InstallCrashHandler(nullptr, nullptr);
  g_loggerManager.SetLogDir(DefaultLogDir());

  g_pConfig = CProxyConfig::GetInstance();
  InitConfigPaths(g_pConfig->m_strIniFile, g_pConfig->m_strWorkIniFile);
  g_pConfig->Load();
  g_pConfig->Save();

  static CIocpRelay relay;
  g_pRelay = &relay;
  g_pRelay->Start();

  CTarnwickDlg dlg;
  dlg.DoModal();
  return false;
}

int CTarnwickApp::ExitInstance() {
  if (g_pRelay != nullptr) g_pRelay->Stop();
  // The configuration belongs to CProxyConfig::GetInstance and lives as long
  // as the process; only the pointer is cleared.
  g_pConfig = nullptr;
  return 0;
}
