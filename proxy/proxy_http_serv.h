// The filtering forward proxy: every browser request is answered by the
// proxy's own pages, a control command, a page of the page host (any
// client), a pass-through tunnel, the GIF, a block or danger redirect,
// nothing, or the filtered relay, decided in that fixed order
// (DecideRequest); a CONNECT opens a connect tunnel. Commands
// that loosen the filter are carried out only for the product's own
// programs; others get 403. As the system service (m_bSystemMode) the
// account that owns the client's socket decides instead: the lists apply to
// the protected accounts only, and only root and the service's own account
// may loosen them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http_server/http_serv.h"
#include "platform/main_loop.h"
#include "proxy/client_account.h"
#include "proxy/connect_tunnel.h"
#include "proxy/decision_log.h"
#include "proxy/request_decision.h"
#include "proxy/tunnel_router.h"

namespace tls {
class CInterceptor;
}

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

  // Makes the interception of refused https:// hosts ready when the
  // configuration asks for it ([Https] Intercept=1) and it is not ready yet:
  // loads or makes the installation's CA. Called at start and after every
  // reload; a CA that can't be had is traced and leaves interception off
  // (refused tunnels then get 403).
  void UpdateInterception();

  // Takes the limits of the configuration ([Limits] MaxConnections) and its
  // decision log's ([Log]) into the running server. Called at start and
  // after every reload.
  void ApplyLimits();

  // The folder the decision log's files go to (ending in "/"); empty, the
  // default, keeps no log whatever [Log] Decisions says. Set before Start.
  void SetDecisionLogDir(const std::string& dir);
  // Waits until every decision made so far is written: before the process
  // ends without running its destructors, and for tests.
  void FlushDecisionLog() {
    if (m_pDecisionLog) m_pDecisionLog->Flush();
  }

  // Tests: the CA's folder (ending in "/") instead of the user's
  // "$XDG_CONFIG_HOME/ombrel/ca/". Set before Start.
  void SetCaDirForTesting(const std::string& dir) { m_strCaDirForTesting = dir; }
  // Tests: the wait for a connect tunnel's first bytes and its idle time
  // (0 keeps the default). Set before Start.
  void SetConnectTunnelTimesForTesting(uint32_t helloMs, uint32_t idleMs) {
    if (helloMs != 0) m_nClientHelloTimeoutMs = helloMs;
    if (idleMs != 0) m_nConnectTunnelIdleMs = idleMs;
  }

  // Tests: replaces the lookup of whether the client of a connection is one
  // of the product's programs. Set before Start.
  void SetProductClientCheckForTesting(std::function<bool(platform::SOCKET)> check) {
    m_productClientCheck = std::move(check);
  }

 private:
  // DecideRequest on a fresh snapshot of the configuration for the client
  // of `account`; the snapshot goes to *snapshot when asked for.
  CRequestDecision Decide(const CHttpRequest& request, const CRequestReading& reading,
                          CClientAccount* account,
                          std::shared_ptr<const CFilterLists>* snapshot = nullptr);
  // Whether the lists leave the client's requests alone: paused, or (system
  // mode) an account that is not protected. The one place that says so for
  // plain requests, heads inside tunnels and CONNECT alike.
  static bool IsUnfiltered(bool paused, const CFilterLists* lists, CClientAccount* account);
  // What a pass-through tunnel sends for a head it does not forward.
  void AnswerTunnelStep(CHttpServConnection* pConnection, const CTunnelStep& step,
                        CClientAccount* account);
  // Carries out a decision that the proxy answers itself (every outcome but
  // pass-through and relay), refusing a loosening one from any client but
  // the product's programs (system mode: but root and the service's
  // account). The send result of a local page, 1 otherwise.
  bool Answer(CHttpServConnection* pConnection, const CHttpRequest& request,
              const CRequestDecision& decision, CClientAccount* account);
  // Whether the client may loosen the filter: by program in the per-user
  // mode, by account in the system mode.
  bool MayLoosen(platform::SOCKET s, CClientAccount* account);
  // `fromProduct`: the client may loosen the filter (MayLoosen; a
  // temporary white host from anyone else is a danger page's link).
  // `account`: the client's, for the decision log; null for a command the
  // caller already let through.
  int RunControlCommand(CHttpServConnection* pConnection, const CHttpRequest& request,
                        const std::string& hostKey, bool fromProduct, CClientAccount* account);
  bool IsProductClient(platform::SOCKET s);
  // "CONNECT host:port": a connect tunnel handed the configuration's
  // snapshot, the interceptor and this server's decision of heads.
  void HandleConnect(CHttpServConnection* pConnection, const CHttpRequest& request,
                     CClientAccount* account);
  std::shared_ptr<tls::CInterceptor> Interceptor();
  // Hands a decision to the decision log when [Log] Decisions asks for it
  // (`verdict` refused, or any with "all") and the lists filter the
  // client's account. `url` is made only then.
  void LogDecision(const CFilterLists& lists, CClientAccount* account, EDecisionVerdict verdict,
                   EMatchedList list, const std::string& host,
                   const std::function<std::string()>& url);

  std::atomic<int> m_nParentPid{0};
  std::function<bool(platform::SOCKET)> m_productClientCheck;
  std::string m_strCaDirForTesting;
  uint32_t m_nClientHelloTimeoutMs = kClientHelloTimeoutMs;
  uint32_t m_nConnectTunnelIdleMs = kConnectTunnelIdleTimeoutMs;
  // Set once ready, never replaced; a tunnel takes its own reference and
  // holds no lock while it serves.
  std::shared_ptr<tls::CInterceptor> m_pInterceptor;
  std::mutex m_interceptorMutex;      // guards m_pInterceptor
  std::mutex m_interceptorInitMutex;  // one CA load at a time
  // Made by SetDecisionLogDir, before the server starts; configured by
  // ApplyLimits.
  std::unique_ptr<CDecisionLog> m_pDecisionLog;
  std::string m_strDecisionLogDir;
};
