#include "proxy/proxy_http_serv.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "config/proxy_config.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/url.h"
#include "platform/xdg.h"
#include "proxy/connect_tunnel.h"
#include "proxy/control_command.h"
#include "proxy/product_client.h"
#include "proxy/product_page.h"
#include "proxy/relay.h"
#include "proxy/request_serialize.h"
#include "proxy/tunnel.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "tls/interceptor.h"

platform::HWND g_hMainWnd = nullptr;

namespace {

const char kUpdatePage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><h1>OK</h1><p>The proxy server's configuration updated successfully.</p><hr>"
    "<address>HttpServ By TLVN</address></body></html>";
const char kQuitPage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><h1>QUIT</h1><p>The proxy server is closing.</p><hr>"
    "<address>HttpServ By TLVN</address></body></html>";
const char kQuitLinkPage[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>Tarnwick</title></head>"
    "<body><a href=http://127.0.0.1:%d/quit>Quit</a><hr>"
    "<address>HttpServ By TLVN</address></body></html>";

CHttpResponse* StatusResponse(const char* status, const std::string& body) {
  auto* response = new CHttpResponse;
  response->m_strStatus = status;
  response->m_strBody = body;
  return response;
}

// The answer to a loosening request from a client that is not one of the
// product's programs (`systemMode`: not root nor the service's account).
std::string RefusedReply(bool systemMode) {
  return PlainTextReply(
      "403 Forbidden",
      systemMode ? "Refused: this command is accepted only from root and the filter's own "
                   "account.\n"
                 : "Refused: this command is accepted only from the programs of Ombrel.\n");
}

// Whether the own address may serve the file at `requestPath` below the
// program's folder to any local client: a regular file every account may
// read (never a private key, whose mode says so), and neither the
// configuration nor a list it names, which a family may keep to itself.
bool MayServeFile(const std::string& requestPath) {
  namespace fs = std::filesystem;
  std::string dir = GetModuleDir();
  if (!dir.empty()) dir.pop_back();
  const std::string file = dir + requestPath;
  if (!platform::IsWorldReadableFile(file)) return false;
  const std::string lower = ToLowerAscii(file);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".key") == 0) return false;
  if (g_pConfig == nullptr) return true;
  std::vector<std::string> private_;
  {
    CLockRerav guard(g_pConfig->m_lock);
    const CProxyConfig& c = *g_pConfig;
    private_ = {c.m_strIniFile,
                c.m_strWorkIniFile,
                c.m_strWhiteHostFile,
                c.m_strBlackHostFile,
                c.m_strBlackUrlFile,
                c.m_strDangerHostFile,
                c.m_strDangerUrlFile,
                c.m_strDangerImgUrlFile,
                c.m_strExtraWhiteHostFile,
                c.m_strExtraBlackHostFile,
                c.m_strExtraBlackUrlFile,
                c.m_strExtraDangerHostFile,
                c.m_strExtraDangerUrlFile,
                c.m_strExtraDangerImgUrlFile};
  }
  std::error_code error;
  const fs::path served = fs::weakly_canonical(file, error);
  if (error) return false;
  for (const std::string& name : private_) {
    if (name.empty()) continue;
    // List names are relative to the program's folder unless absolute.
    const fs::path path = name[0] == '/' ? fs::path(name) : fs::path(dir) / name;
    if (fs::weakly_canonical(path, error) == served) return false;
  }
  return true;
}

// The names of a list's files as the block page shows them: the file name
// of each key that names one, without its folder.
std::string ListFileNames(const std::string& optionFile, const std::string& extraFile) {
  std::string names;
  for (const std::string* file : {&optionFile, &extraFile}) {
    if (file->empty()) continue;
    if (!names.empty()) names += ", ";
    names += file->substr(file->rfind('/') + 1);
  }
  return names;
}

// What the page host shows, from the configuration in force now.
CProductPageContext PageContext() {
  CProductPageContext context;
  if (g_pConfig == nullptr) return context;
  // Set before the server starts and only read after: no lock.
  context.m_strPagesDir = g_pConfig->m_strPagesDir;
  context.m_pLists = g_pConfig->Snapshot();
  CLockRerav guard(g_pConfig->m_lock);
  context.m_strBlackHostFiles =
      ListFileNames(g_pConfig->m_strBlackHostFile, g_pConfig->m_strExtraBlackHostFile);
  context.m_strBlackUrlFiles =
      ListFileNames(g_pConfig->m_strBlackUrlFile, g_pConfig->m_strExtraBlackUrlFile);
  return context;
}

// The URL a request asked for, as the block page shows it: an origin-form
// target gets the scheme and the host it was sent to.
std::string AskedUrl(const CHttpRequest& request, const CRequestReading& reading) {
  return reading.m_bAbsoluteForm ? request.m_strUri
                                 : "http://" + reading.m_strAuthority + reading.m_strTarget;
}

}  // namespace

void CProxyHttpServ::UpdateInterception() {
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot();
  if (!lists || !lists->m_bHttpsIntercept) return;
  std::lock_guard<std::mutex> init(m_interceptorInitMutex);
  {
    std::lock_guard<std::mutex> guard(m_interceptorMutex);
    if (m_pInterceptor) return;
  }
  std::string dir = m_strCaDirForTesting;
  if (dir.empty()) dir = platform::OmbrelCaDir();
  auto interceptor = std::make_shared<tls::CInterceptor>();
  if (dir.empty() || !interceptor->Init(dir)) {
    DebugTrace(
        "CProxyHttpServ::UpdateInterception() - no CA in %s (%s): refused https "
        "hosts get 403",
        dir.empty() ? "(no folder: HOME unset)" : dir.c_str(), interceptor->LastError().c_str());
    return;
  }
  std::lock_guard<std::mutex> guard(m_interceptorMutex);
  m_pInterceptor = std::move(interceptor);
}

void CProxyHttpServ::ApplyLimits() {
  if (g_pConfig == nullptr) return;
  const std::shared_ptr<const CFilterLists> lists = g_pConfig->Snapshot();
  SetMaxConnections(lists->m_nMaxConnections);
  // A log that was never on starts no writer and makes no folder.
  if (m_pDecisionLog && lists->m_eDecisionLog != EDLM_OFF) {
    uint64_t maxBytes;
    uint32_t keepDays;
    {
      CLockRerav guard(g_pConfig->m_lock);
      maxBytes = static_cast<uint64_t>(g_pConfig->m_nLogMaxSizeMB) * 1024 * 1024;
      keepDays = g_pConfig->m_nLogKeepDays;
    }
    m_pDecisionLog->Configure(m_strDecisionLogDir, maxBytes, keepDays);
  }
}

void CProxyHttpServ::SetDecisionLogDir(const std::string& dir) {
  m_strDecisionLogDir = dir;
  if (dir.empty()) {
    m_pDecisionLog.reset();
  } else if (!m_pDecisionLog) {
    m_pDecisionLog = std::make_unique<CDecisionLog>();
  }
}

void CProxyHttpServ::LogDecision(const CFilterLists& lists, CClientAccount* account,
                                 EDecisionVerdict verdict, EMatchedList list,
                                 const std::string& host,
                                 const std::function<std::string()>& url) {
  if (!m_pDecisionLog || lists.m_eDecisionLog == EDLM_OFF) return;
  if (lists.m_eDecisionLog == EDLM_REFUSED && verdict == EDV_ALLOWED) return;
  // The service's log is about the accounts it filters: what the others
  // ask is theirs.
  if (lists.m_bSystemMode && !IsFilteredAccount(account->Get(), lists)) return;
  CDecisionRecord record;
  record.m_time = std::chrono::system_clock::now();
  record.m_bTellsAccount = lists.m_bSystemMode;
  if (lists.m_bSystemMode) record.m_account = account->Get();
  record.m_eVerdict = verdict;
  record.m_eList = list;
  record.m_strHost = host;
  if (url) record.m_strUrl = url();
  m_pDecisionLog->Record(std::move(record));
}

std::shared_ptr<tls::CInterceptor> CProxyHttpServ::Interceptor() {
  std::lock_guard<std::mutex> guard(m_interceptorMutex);
  return m_pInterceptor;
}

void CProxyHttpServ::HandleConnect(CHttpServConnection* pConnection, const CHttpRequest& request,
                                   CClientAccount* account) {
  CConnectTunnelContext context;
  context.m_nListenPort = m_nPort;
  int paused = 0;
  if (g_pConfig != nullptr) context.m_pLists = g_pConfig->Snapshot(&paused);
  context.m_bUnfiltered = IsUnfiltered(paused != 0, context.m_pLists.get(), account);
  if (context.m_pLists && context.m_pLists->m_bHttpsIntercept) context.m_pInterceptor = Interceptor();
  context.m_nIdleMs = m_nConnectTunnelIdleMs;
  context.m_nHelloMs = m_nClientHelloTimeoutMs;
  // Heads inside the tunnel are its connection's: the same account.
  context.m_decider = [this, account](const CHttpRequest& next,
                                      const CRequestReading& nextReading) {
    return Decide(next, nextReading, account);
  };
  context.m_answer = [this, pConnection, account](const CTunnelStep& step) {
    AnswerTunnelStep(pConnection, step, account);
  };
  if (m_pDecisionLog && context.m_pLists) {
    // Only the host: what a tunnel carries is not the log's business.
    context.m_record = [this, account, &context](EDecisionVerdict verdict, EMatchedList list,
                                                 const std::string& host) {
      LogDecision(*context.m_pLists, account, verdict, list, host, nullptr);
    };
  }
  RunConnectTunnel(pConnection, request, context);
}

bool CProxyHttpServ::IsUnfiltered(bool paused, const CFilterLists* lists,
                                  CClientAccount* account) {
  if (paused) return true;
  // The per-user proxy filters every client and asks no account. The
  // account list is read from the snapshot the decision is made on, so a
  // reload applies from the next head on; the account itself is looked up
  // once per connection.
  return lists != nullptr && lists->m_bSystemMode && !IsFilteredAccount(account->Get(), *lists);
}

CRequestDecision CProxyHttpServ::Decide(const CHttpRequest& request,
                                        const CRequestReading& reading, CClientAccount* account,
                                        std::shared_ptr<const CFilterLists>* snapshot) {
  int paused = 0;
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot(&paused);
  CRequestDecision decision = DecideRequest(request, reading, m_nPort, lists.get(),
                                            IsUnfiltered(paused != 0, lists.get(), account));
  if (decision.m_bFiltered) {
    LogDecision(*lists, account, decision.m_eVerdict, decision.m_eList, decision.m_strHostKey,
                [&] { return AskedUrl(request, reading); });
  }
  if (snapshot != nullptr) *snapshot = std::move(lists);
  return decision;
}

bool CProxyHttpServ::IsProductClient(platform::SOCKET s) {
  if (m_productClientCheck) return m_productClientCheck(s);
  return IsProductProgramClient(s, m_nParentPid.load(), GetModuleDir());
}

bool CProxyHttpServ::MayLoosen(platform::SOCKET s, CClientAccount* account) {
  std::shared_ptr<const CFilterLists> lists;
  if (g_pConfig != nullptr) lists = g_pConfig->Snapshot();
  // Every account may run the product's programs of a system installation:
  // there the account decides, not the program.
  if (!lists || !lists->m_bSystemMode) return IsProductClient(s);
  // A request the service forwarded to itself arrives from the service's
  // own account, whoever sent it.
  return MayLoosenAsAccount(account->Get(), *lists) && !account->IsOwnProcess();
}

bool CProxyHttpServ::OnRequest(CHttpServConnection* pConnection) {
  CHttpRequest request = pConnection->m_request;
  const CRequestReading& reading = pConnection->m_reading;
  // Kept for the whole connection: every head on it is the same client's.
  CClientAccount account(pConnection->m_hSocket);
  if (request.m_strMethod == "CONNECT") {
    HandleConnect(pConnection, request, &account);
    return true;
  }
  // The path as the origin reads it, whatever form the target took.
  request.m_strPath = reading.Path();
  std::shared_ptr<const CFilterLists> lists;
  const CRequestDecision decision = Decide(request, reading, &account, &lists);

  if (decision.m_eOutcome == ERO_PASS_THROUGH) {
    PrepareForOrigin(request, reading, reading.m_strAuthority);
    std::string text;
    SerializeRequest(request, text, /*raw=*/true);
    // Every further request on the connection is decided like this one.
    PassThrough(
        pConnection->m_hSocket, decision.m_strHostKey, decision.m_nPort, text,
        pConnection->m_strNext,
        [this, &account](const CHttpRequest& next, const CRequestReading& nextReading) {
          return Decide(next, nextReading, &account);
        },
        [this, pConnection, &account](const CTunnelStep& step) {
          AnswerTunnelStep(pConnection, step, &account);
        });
    return true;
  }
  if (decision.m_eOutcome == ERO_RELAY) {
    PrepareForOrigin(request, reading, reading.m_strAuthority);
    // A job the pool refused answers nothing.
    std::string response;
    // The relay's script comes from the configuration the decision was made on.
    if (RunFilteredRelay(this, pConnection, request, decision.m_strHostKey, decision.m_nPort,
                         lists->m_strInjectJs, response) &&
        !response.empty()) {
      pConnection->SendRaw(response);
    }
    return true;
  }
  return Answer(pConnection, request, decision, &account);
}

void CProxyHttpServ::AnswerTunnelStep(CHttpServConnection* pConnection, const CTunnelStep& step,
                                      CClientAccount* account) {
  if (step.m_eKind == CTunnelStep::ETS_REFUSE) {
    pConnection->SendRaw(FramingErrorReply(step.m_nFramingError));
  } else {
    Answer(pConnection, step.m_request, step.m_decision, account);
  }
}

bool CProxyHttpServ::Answer(CHttpServConnection* pConnection, const CHttpRequest& request,
                            const CRequestDecision& decision, CClientAccount* account) {
  bool fromProduct = false;
  if (decision.m_bProductOnly) {
    fromProduct = MayLoosen(pConnection->m_hSocket, account);
    // The danger page's link is the one loosening any client may send.
    if (!fromProduct && !decision.m_bDangerLink) {
      std::shared_ptr<const CFilterLists> lists;
      if (g_pConfig != nullptr) lists = g_pConfig->Snapshot();
      const bool systemMode = lists && lists->m_bSystemMode;
      DebugTrace("CProxyHttpServ::Answer() - refused %s%s from %s",
                 decision.m_eOutcome == ERO_CONTROL ? "the control command " : "the own page ",
                 decision.m_eOutcome == ERO_CONTROL ? decision.m_strCommand.c_str()
                                                    : request.m_strPath.c_str(),
                 systemMode ? "an account other than root and the service's"
                            : "a client outside the product's programs");
      if (lists) {
        LogDecision(*lists, account, EDV_CONTROL, EML_NONE, decision.m_strHostKey,
                    [&] { return request.m_strUri; });
      }
      pConnection->SendRaw(RefusedReply(systemMode));
      return true;
    }
  }
  switch (decision.m_eOutcome) {
    case ERO_LOCAL_PAGE:
      return pConnection->SendResponse(MakeLocalResponse(request, 0));
    case ERO_CONTROL:
      RunControlCommand(pConnection, request, decision.m_strHostKey, fromProduct, account);
      return true;
    case ERO_PRODUCT_PAGE:
      return pConnection->SendRaw(ProductPageReply(request, PageContext()));
    case ERO_GIF: {
      const std::string& gif = decision.m_strGif.str();
      pConnection->SendRaw(FormatString(
          "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/gif\r\nConnection: "
          "close\r\n\r\n",
          static_cast<int>(gif.size())));
      pConnection->SendRaw(gif);
      return true;
    }
    case ERO_REDIRECT:
      pConnection->SendRaw(RedirectReply(decision.m_strLocation));
      return true;
    case ERO_NO_ANSWER:
    case ERO_PASS_THROUGH:
    case ERO_RELAY:
      return true;
  }
  return true;
}

int CProxyHttpServ::HandleControlCommand(CHttpServConnection* pConnection,
                                         const std::string& hostKey) {
  return RunControlCommand(pConnection, pConnection->m_request, hostKey, /*fromProduct=*/true,
                           nullptr);
}

int CProxyHttpServ::RunControlCommand(CHttpServConnection* pConnection,
                                      const CHttpRequest& original, const std::string& hostKey,
                                      bool fromProduct, CClientAccount* account) {
  const CControlCommand* command = FindControlHost(hostKey);
  if (command == nullptr) return 0;
  CHttpRequest request = original;
  switch (command->m_eCommand) {
    case ECC_UPDATE:
      request.m_strPath = "/update";
      pConnection->SendResponse(MakeLocalResponse(request, 0));
      break;
    case ECC_QUIT:
      pConnection->SendResponse(StatusResponse("200 OK", FormatString(kQuitLinkPage, m_nPort)));
      break;
    case ECC_PAUSE:
    case ECC_RESUME: {
      const bool pause = command->m_eCommand == ECC_PAUSE;
      if (g_pConfig != nullptr) {
        CLockRerav guard(g_pConfig->m_lock);
        g_pConfig->m_bPaused = pause ? 1 : 0;
      }
      pConnection->SendResponse(StatusResponse("200 OK", pause ? "pause" : "resume"));
      break;
    }
    case ECC_PING:
      pConnection->SendResponse(StatusResponse("200 OK", "ping"));
      break;
    case ECC_SET_ALLOW_VISIT_DANGER:
    case ECC_SET_NOT_ALLOW_VISIT_DANGER: {
      const bool allow = command->m_eCommand == ECC_SET_ALLOW_VISIT_DANGER;
      if (g_pConfig != nullptr) {
        CLockRerav guard(g_pConfig->m_lock);
        g_pConfig->m_lists.m_strAllowVisitDanger = allow ? "on" : "off";
        if (!allow) {
          g_pConfig->m_lists.m_setTmpWhiteHost.Clear();
          g_pConfig->m_lists.m_setTmpDangerHost.Clear();
        }
        g_pConfig->Save();
      }
      break;
    }
    case ECC_TMP_WHITE: {
      const size_t question = request.m_strUri.find('?');
      if (question == std::string::npos || question + 1 == request.m_strUri.size()) return 1;
      const std::string target = request.m_strUri.substr(question + 1);
      platform::ParsedUrl url;
      if (platform::ParseUrl(target, &url) && g_pConfig != nullptr) {
        CLockRerav guard(g_pConfig->m_lock);
        if (fromProduct) {
          g_pConfig->m_lists.m_setTmpWhiteHost.Insert(url.server);
        } else {
          // The danger page's link: the host it names gets past the danger
          // lists, and no further (judged again on the lists in force now).
          const std::string linkHost = DangerLinkHost(target, g_pConfig->m_lists);
          if (linkHost.empty()) {
            if (account != nullptr) {
              LogDecision(g_pConfig->m_lists, account, EDV_CONTROL, EML_NONE, hostKey,
                          [&] { return request.m_strUri; });
            }
            pConnection->SendRaw(RefusedReply(g_pConfig->m_lists.m_bSystemMode));
            return 1;
          }
          g_pConfig->m_lists.m_setTmpDangerHost.Insert(linkHost);
        }
      }
      pConnection->SendRaw(RedirectReply(target));
      break;
    }
  }
  return 1;
}

CHttpResponse* CProxyHttpServ::MakeLocalResponse(const CHttpRequest& request, int code) {
  if (code == 0 && request.m_strPath == "/update") {
    if (g_pConfig != nullptr) g_pConfig->Load();
    UpdateInterception();
    ApplyLimits();
    return StatusResponse("200 OK", kUpdatePage);
  }
  if (code == 0 && request.m_strPath == "/quit") {
    if (g_hMainWnd != nullptr) platform::PostMessage(g_hMainWnd, platform::WM_QUIT, 0, 0);
    return StatusResponse("200 OK", kQuitPage);
  }
  // Files of the program's folder and the 404 and 500 pages are the server's.
  if (code == 0 && !MayServeFile(request.m_strPath)) code = 404;
  if (code == 0 || code == 404 || code == 500) return BuildResponse(request, code);
  return new CHttpResponse;
}
