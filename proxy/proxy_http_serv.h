// The filtering forward proxy: every browser request is answered by the
// proxy's own pages, a control command, a pass-through tunnel, the GIF, a
// block or danger redirect, nothing, or the filtered relay, decided in that
// fixed order (DecideRequest). Commands that loosen the filter are carried
// out only for the product's own programs; others get 403.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "http_server/http_serv.h"
#include "platform/main_loop.h"
#include "proxy/request_decision.h"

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

  // Runs the command named by `hostKey` (lower-case host without port) for
  // the connection's request, without asking who sent it (the pipeline asks
  // first): 1 when it was one of the control names, whether or not a reply
  // went out; 0 when it names no command.
  int HandleControlCommand(CHttpServConnection* pConnection, const std::string& hostKey);

  // The process that started the proxy (0: none). It, and every process whose
  // program file lies in the proxy's folder, are the product's programs:
  // only they may loosen the filter.
  void SetParentPid(int pid) { m_nParentPid = pid; }

  // Tests: replaces the lookup of whether the client of a connection is one
  // of the product's programs. Set before Start.
  void SetProductClientCheckForTesting(std::function<bool(platform::SOCKET)> check) {
    m_productClientCheck = std::move(check);
  }

 private:
  // DecideRequest on a fresh snapshot of the configuration.
  CRequestDecision Decide(const CHttpRequest& request, const std::string& hostValue);
  // Carries out a decision that the proxy answers itself (every outcome but
  // pass-through and relay), refusing a loosening one from any client but
  // the product's programs. The send result of a local page, 1 otherwise.
  bool Answer(CHttpServConnection* pConnection, const CHttpRequest& request,
              const CRequestDecision& decision);
  int RunControlCommand(CHttpServConnection* pConnection, const CHttpRequest& request,
                        const std::string& hostKey);
  bool IsProductClient(platform::SOCKET s);

  std::atomic<int> m_nParentPid{0};
  std::function<bool(platform::SOCKET)> m_productClientCheck;
};
