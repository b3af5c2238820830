#include "app/tarnwick_service.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/crash_dump.h"
#include "app/tarnwick_app.h"
#include "config/install_layout.h"
#include "config/list_image.h"
#include "config/proxy_config.h"
#include "logging/logger_manager.h"
#include "platform/account.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/main_loop.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/xdg.h"
#include "proxy/decision_log.h"
#include "proxy/proxy_http_serv.h"
#include "support/file_util.h"

namespace {

constexpr char kIpv4Loopback[] = "127.0.0.1";
constexpr char kIpv6Loopback[] = "::1";

// The service's signals, as a posted message: the reload runs on the main
// thread, one at a time, never beside the end.
constexpr platform::UINT WM_SERVICE_RELOAD = platform::WM_USER + 200;

void Say(const std::string& line) {
  platform::WriteDebugLine("tarnwick: " + line);
}

// Listens on both loopbacks at `port`. A machine without IPv6 (the address
// can't be had, or the family is switched off) is served on 127.0.0.1 alone;
// a port that is taken is never given up for another. The exit status of a
// start that can't go on, else 0.
int Listen(CProxyHttpServ& server, uint16_t port) {
  std::string failed;
  int error = 0;
  if (server.Start(port, {kIpv4Loopback, kIpv6Loopback}, &failed, &error)) return 0;
  const std::string where = "port " + std::to_string(port) + " on " + failed;
  if (error == platform::kErrAddrInUse) {
    Say(where + " is in use");
    return kExitPortInUse;
  }
  if (failed == kIpv6Loopback) {
    Say("no " + std::string(kIpv6Loopback) + " (" + std::strerror(error) + "): listening on " +
        kIpv4Loopback + " only");
    if (server.Start(port, {kIpv4Loopback}, &failed, &error)) return 0;
    if (error == platform::kErrAddrInUse) {
      Say(where + " is in use");
      return kExitPortInUse;
    }
  }
  Say("can't listen on " + where + ": " + (error != 0 ? std::strerror(error) : "no address"));
  return 1;
}

}  // namespace

int RunSystemService() {
  platform::UseSystemFolders();
  const CInstallLayout layout = FindSystemLayout(GetModulePath());
  // StateDirectory= makes the folder for a real service; a test's tree may
  // not have it yet. Without it the filter still works: only the CA (https
  // refusals become 403), the logs and dumps are missing, which is traced.
  if (!platform::MakePrivateFolder(layout.m_strStateDir)) {
    Say("the state folder " + layout.m_strStateDir + " can't be made: " + std::strerror(errno));
  }
  const std::string dumpDir = layout.m_strStateDir + "dumps/";
  platform::MakePrivateFolder(dumpDir);
  InstallCrashHandler(dumpDir.c_str(), nullptr);
  g_loggerManager.SetLogDir(DefaultLogDir());

  g_pConfig = CProxyConfig::GetInstance();
  g_pConfig->m_strIniFile = layout.m_strIniFile;
  g_pConfig->m_strWorkIniFile = GetTempFilePath("tnw");
  platform::SetProfileFile(g_pConfig->m_strWorkIniFile);
  g_pConfig->m_strPagesDir = layout.m_strPagesDir;
  // In the state folder, as UseSystemFolders made the cache folder.
  g_pConfig->m_strListImageDir = ListImageDir();
  {
    CLockRerav guard(g_pConfig->m_lock);
    g_pConfig->m_lists.m_bSystemMode = true;
    g_pConfig->m_lists.m_nServiceUid = platform::EffectiveUid();
  }
  std::vector<std::string> problems;
  std::string fatal;
  const bool loaded = g_pConfig->Load(&problems, &fatal);
  const auto removeWorkCopy = [] { platform::RemoveFile(g_pConfig->m_strWorkIniFile); };
  if (!loaded) {
    Say(fatal);
    removeWorkCopy();
    return kExitConfigurationUnreadable;
  }
  for (const std::string& problem : problems) {
    platform::WriteDebugLine("CProxyConfig::Load() - " + problem);
  }

  static CIocpRelay relay;
  g_pRelay = &relay;
  g_pRelay->Start();

  // The parent is the service manager, never one of the product's programs:
  // no parent pid is given, and who may loosen is told by the client's
  // account.
  CProxyHttpServ server;
  server.SetDecisionLogDir(SystemDecisionLogDir());
  server.ApplyLimits();
  const uint16_t port = g_pConfig->m_nServicePort;
  const int listenStatus = Listen(server, port);
  if (listenStatus != 0) {
    removeWorkCopy();
    return listenStatus;
  }
  server.UpdateInterception();

  platform::Window window([&server](platform::UINT msg, platform::WPARAM, platform::LPARAM) {
    if (msg == WM_SERVICE_RELOAD && g_pConfig != nullptr) {
      // As the update command: the lists in force stay when a file is gone.
      g_pConfig->Load();
      server.ApplyLimits();
      server.UpdateInterception();
    }
    return platform::LRESULT{0};
  });
  // The proxy's own /quit posts WM_QUIT to this window's thread.
  g_hMainWnd = &window;
  platform::HWND hWnd = &window;
  platform::StartTerminationSignalWatcher([hWnd](int signal) {
    platform::PostMessage(hWnd, signal == platform::kSignalHangUp ? WM_SERVICE_RELOAD
                                                                    : platform::WM_QUIT,
                          0, 0);
  });
  std::printf("Tarnwick listening on %s:%u and [%s]:%u\n", kIpv4Loopback,
              static_cast<unsigned>(port), kIpv6Loopback, static_cast<unsigned>(port));
  std::fflush(stdout);

  platform::RunMessageLoop();
  g_hMainWnd = nullptr;
  window.Destroy();
  // In order: no new client, every connection ended, then the relay engine
  // (ExitInstance) and the working copy.
  server.Stop();
  removeWorkCopy();
  return 0;
}
