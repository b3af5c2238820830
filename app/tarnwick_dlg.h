// The proxy's main window: it has nothing to show. It starts the proxy
// server, points the desktop's HTTP proxy setting at it, answers other local
// programs that ask for the port, and ends the program in order when the
// process that started it ends, on the quit page, or on SIGTERM, SIGINT or
// SIGHUP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/connection_proxy.h"
#include "app/desktop_proxy_registration.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"
#include "platform/process_watch.h"
#include "proxy/proxy_http_serv.h"

// Asks the main window for the proxy's port; the answer is the port, 0 while
// the server does not listen.
inline constexpr platform::UINT WM_PROXY_GET_PORT = platform::WM_USER + 100;

// The window's name, which also names its local message socket.
inline constexpr char kMainWindowName[] = "Tarnwick";

// The main window's local message socket, where other programs ask for the port.
std::string MainWindowSocketPath();

class CTarnwickDlg {
 public:
  CTarnwickDlg();
  CTarnwickDlg(const CTarnwickDlg&) = delete;
  CTarnwickDlg& operator=(const CTarnwickDlg&) = delete;

  // Creates the window, initialises it and runs its message loop until
  // WM_QUIT; then destroys it, which ends the process. Returns only when the
  // window could not run.
  int DoModal();

  CProxyHttpServ m_server;
  std::string m_strConnection;  // the dial-up connection set; empty: the LAN settings
  int m_dwParentPid = 0;        // the process that started us, 0 when unknown

 private:
  platform::LRESULT WindowProc(platform::UINT msg, platform::WPARAM wParam,
                               platform::LPARAM lParam);
  bool OnInitDialog();
  void OnTimer(platform::UINT_PTR nIDEvent);
  // Registers anew when the lists' [Https] Enabled no longer matches the
  // registration (an update reloaded it).
  void FollowHttpsSetting();
  void OnDestroy();
  platform::LRESULT OnGetProxyPort();
  [[noreturn]] static void TerminateSelf();

  platform::HWND m_hWnd = nullptr;
  platform::ProcessWatch m_parentProcess;
  // Only settings that start-up pointed at the proxy are given back at the
  // end, so a run whose server never listened leaves them alone.
  CDesktopProxyRegistration m_registration;
  bool m_bRegistered = false;
  bool m_bRegisteredHttps = false;  // the registration names https too
  platform::LocalMessageServer m_messageServer;
};
