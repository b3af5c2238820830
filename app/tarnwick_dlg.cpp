#include "app/tarnwick_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/proxy_config.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "proxy/decision_log.h"
#include "support/process_util.h"
#include "support/text_convert.h"

namespace {

// Each tick asks whether the parent has ended and whether the registration
// still matches the [Https] setting.
constexpr platform::UINT_PTR kParentTimer = 0;
constexpr platform::UINT kParentTimerMs = 2000;
constexpr char kLoopbackAddress[] = "127.0.0.1";

}  // namespace

std::string MainWindowSocketPath() {
  return platform::RuntimeFilePath(kMainWindowName, "");
}

CTarnwickDlg::CTarnwickDlg() {
  m_dwParentPid = GetParentProcessId(platform::CurrentProcessId());
  m_parentProcess.Open(m_dwParentPid);
  // The parent is one of the product's programs, which alone may loosen the filter.
  m_server.SetParentPid(m_dwParentPid);
}

int CTarnwickDlg::DoModal() {
  platform::Window window(
      [this](platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
        return WindowProc(msg, wParam, lParam);
      });
  m_hWnd = &window;
  g_hMainWnd = &window;
  OnInitDialog();
  const int code = platform::RunMessageLoop();
  window.Destroy();  // OnDestroy ends the process
  g_hMainWnd = nullptr;
  m_hWnd = nullptr;
  return code;
}

platform::LRESULT CTarnwickDlg::WindowProc(platform::UINT msg, platform::WPARAM wParam,
                                           platform::LPARAM /*lParam*/) {
  switch (msg) {
    case platform::WM_TIMER:
      OnTimer(wParam);
      return 0;
    case platform::WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_PROXY_GET_PORT:
      return OnGetProxyPort();
    default:
      return 0;
  }
}

bool CTarnwickDlg::OnInitDialog() {
  m_server.SetDecisionLogDir(DecisionLogDir());
  m_server.ApplyLimits();
  const bool listening = m_server.Start(0, kLoopbackAddress);
  m_server.UpdateInterception();
  if (!listening) platform::ShowMessageBox(Utf8ToAnsi("绑定端口失败！"), "", 0);

  std::vector<std::string> names;
  if (EnumRasConnectionNames(names) > 0) m_strConnection = names[0];
  // A server that never listened is not made the system's proxy: browsers
  // would be sent to a port where nobody answers.
  if (listening) {
    if (g_pConfig != nullptr) m_bRegisteredHttps = g_pConfig->Snapshot()->m_bHttpsEnabled;
    m_registration.Register(m_strConnection, kLoopbackAddress, m_server.m_nPort,
                            m_bRegisteredHttps);
    m_bRegistered = true;
  }
  platform::SetTimer(m_hWnd, kParentTimer, kParentTimerMs);

  platform::HWND hWnd = m_hWnd;
  m_messageServer.Start(MainWindowSocketPath(), [hWnd](unsigned msg) -> intptr_t {
    // Only the port question reaches the window: no other program may send
    // it a timer tick or a destroy.
    if (msg != WM_PROXY_GET_PORT) return 0;
    return platform::SendMessage(hWnd, WM_PROXY_GET_PORT, 0, 0);
  });
  platform::StartTerminationSignalWatcher(
      [hWnd](int) { platform::PostMessage(hWnd, platform::WM_QUIT, 0, 0); });

  if (listening) {
    std::printf("Tarnwick listening on %s:%u\n", kLoopbackAddress,
                static_cast<unsigned>(m_server.m_nPort));
    std::fflush(stdout);
  }
  return true;
}

void CTarnwickDlg::OnTimer(platform::UINT_PTR nIDEvent) {
  if (nIDEvent != kParentTimer) return;
  if (m_parentProcess.HasEnded()) {
    platform::KillTimer(m_hWnd, kParentTimer);
    platform::PostMessage(m_hWnd, platform::WM_QUIT, 0, 0);
    return;
  }
  FollowHttpsSetting();
}

void CTarnwickDlg::FollowHttpsSetting() {
  if (!m_bRegistered || g_pConfig == nullptr) return;
  const bool https = g_pConfig->Snapshot()->m_bHttpsEnabled;
  if (https == m_bRegisteredHttps) return;
  m_registration.SetHttps(m_strConnection, kLoopbackAddress, m_server.m_nPort, https);
  m_bRegisteredHttps = https;
}

void CTarnwickDlg::OnDestroy() {
  platform::KillTimer(m_hWnd, kParentTimer);
  // What start-up changed goes back as it was, not to direct access: a proxy
  // of the user's own (a school's, a company's) must survive a run of ours.
  m_registration.Restore();
  // Not Stop: its thread may be waiting in SendMessage for this very thread.
  // The file goes, and the thread ends with the process.
  platform::RemoveFile(MainWindowSocketPath());
  // The working copy of the ini file is ours alone; without this every run
  // would leave one behind in the temporary folder.
  if (g_pConfig != nullptr && !g_pConfig->m_strWorkIniFile.empty()) {
    platform::RemoveFile(g_pConfig->m_strWorkIniFile);
  }
  // The decisions the log's writer still gathers would go with the process.
  m_server.FlushDecisionLog();
  TerminateSelf();
}

platform::LRESULT CTarnwickDlg::OnGetProxyPort() {
  return static_cast<platform::LRESULT>(m_server.m_nPort);
}

void CTarnwickDlg::TerminateSelf() {
  // Ends every thread at once with status 0: the server and relay threads
  // are not stopped one by one, and nothing is saved.
  std::fflush(stdout);
  std::_Exit(0);
}
