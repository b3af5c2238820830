// The filtering forward proxy: every browser request is answered by the
// proxy's own pages, a control command, a pass-through tunnel, the GIF, a
// block or danger redirect, nothing, or the filtered relay, decided in that
// fixed order.
#pragma once

#include <string>

#include "http_server/http_serv.h"
#include "platform/main_loop.h"

// The control pseudo-hosts: prefix + word + suffix, e.g. "ombrel-ctl-ping.invalid".
inline constexpr char kControlHostPrefix[] = "ombrel-ctl-";
inline constexpr char kControlHostSuffix[] = ".invalid";
// Outside services of the product that are always let through.
inline constexpr char kExemptHost1[] = "www.ombrel.example";
inline constexpr char kExemptHost2[] = "update.ombrel.example";

// The application's main window: the quit page posts WM_QUIT to it. Null
// while the program has none (the quit page then only answers).
extern platform::HWND g_hMainWnd;

class CProxyHttpServ : public CHttpServ {
 public:
  ~CProxyHttpServ() override { Stop(); }

  // The request pipeline. Returns the send result of a local page, 1 otherwise.
  bool OnRequest(CHttpServConnection* pConnection) override;

  // The proxy's own pages for a request addressed to 127.0.0.1:port or
  // localhost:port: "/update" reloads the configuration, "/quit" ends the
  // program, any other path serves a file of the program's folder (never one
  // outside it). Code 404 or 500 forces that page. A new record the caller
  // sends and frees.
  virtual CHttpResponse* MakeLocalResponse(const CHttpRequest& request, int code);

  // Runs the command named by `hostKey` (lower-case host without port): 1
  // when it was one of the control names, whether or not a reply went out;
  // 0 when it names no command.
  int HandleControlCommand(CHttpServConnection* pConnection, const std::string& hostKey);
};

// True when the path ends, ignoring ASCII case, in one of the media and image
// extensions that are passed through rather than relayed and filtered.
bool IsMediaPath(const std::string& path);

// The bytes after the first "//" up to the next "/" (or the end); the whole
// text when it has no "//".
std::string GetUrlHost(const std::string& url);
