#include "app/tarnwick_app.h"

#include <cstdint>
#include <string>

#include "app/crash_dump.h"
#include "app/tarnwick_dlg.h"
#include "app/tarnwick_service.h"
#include "config/list_image.h"
#include "config/proxy_config.h"
#include "logging/logger_manager.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/local_socket.h"
#include "platform/single_instance.h"
#include "platform/xdg.h"
#include "support/file_util.h"
#include "support/text_convert.h"

CIocpRelay* g_pRelay = nullptr;

namespace {

// How long a second copy waits for the first to name its port.
constexpr int kRunningPortAskMs = 2000;

// A second start ends at once; the person who started it learns why, and
// where the proxy they wanted already listens. Standard output stays the
// listening line's alone.
void SayAlreadyRunning() {
  intptr_t port = -1;
  if (!platform::SendLocalMessage(MainWindowSocketPath(), WM_PROXY_GET_PORT, &port,
                                  kRunningPortAskMs)) {
    platform::WriteDebugLine("tarnwick: another instance holds the lock " +
                             platform::RuntimeFilePath(kSingleInstanceName, ".lock") +
                             " and does not answer");
  } else if (port > 0 && port <= 65535) {
    platform::WriteDebugLine("tarnwick: already running on 127.0.0.1:" + std::to_string(port));
  } else {
    // Its server never bound a port; it runs all the same.
    platform::WriteDebugLine("tarnwick: already running, listening on no port");
  }
}

}  // namespace

bool CTarnwickApp::InitConfigPaths(std::string& strIniFile, std::string& strWorkIniFile,
                                   CInstallLayout* pLayout) {
  const std::string path = GetModulePath();
  if (path.empty()) return false;
  const CInstallLayout layout = FindInstallLayout(path);
  const std::string work = GetTempFilePath("tnw");
  strIniFile = layout.m_strIniFile;
  strWorkIniFile = work;
  if (pLayout != nullptr) *pLayout = layout;
  platform::SetProfileFile(work);
  return true;
}

bool CTarnwickApp::InitInstance() {
  // The service is one per machine by its fixed port, which a second start
  // can't have: no lock, no parent, no desktop.
  if (m_bSystemMode) {
    m_nExitCode = RunSystemService();
    return false;
  }
  if (!platform::AcquireSingleInstance(kSingleInstanceName)) {
    SayAlreadyRunning();
    m_nExitCode = kExitAlreadyRunning;
    return false;
  }
  // A packaged program's folder is the system's: its dumps go with the
  // user's other state.
  std::string dumpDir;
  if (!FindInstallLayout(GetModulePath()).m_bPortable && !platform::OmbrelStateDir().empty()) {
    dumpDir = Utf8ToAnsi(platform::OmbrelStateDir()) + "dumps/";
    platform::MakePrivateFolder(dumpDir);
  }
  InstallCrashHandler(dumpDir.empty() ? nullptr : dumpDir.c_str(), nullptr);
  g_loggerManager.SetLogDir(DefaultLogDir());

  g_pConfig = CProxyConfig::GetInstance();
  CInstallLayout layout;
  InitConfigPaths(g_pConfig->m_strIniFile, g_pConfig->m_strWorkIniFile, &layout);
  std::string error;
  if (!MakeUserConfiguration(layout, &error)) {
    platform::WriteDebugLine(error);
    platform::RemoveFile(g_pConfig->m_strWorkIniFile);
    m_nExitCode = kExitNoConfiguration;
    return false;
  }
  g_pConfig->m_strPagesDir = layout.m_strPagesDir;
  g_pConfig->m_strListImageDir = ListImageDir();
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
  return m_nExitCode;
}
