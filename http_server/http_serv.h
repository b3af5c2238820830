// A small blocking HTTP/1.1 server: one accept thread, one pool work item per
// connection, exactly one request per connection. A derived class answers
// requests by overriding OnRequest and writing through the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server/http_message.h"
#include "platform/main_loop.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "support/thread_util.h"

class CHttpServ;

// The message the default handler sends to m_hNotifyWnd. WPARAM points to the
// connection's CHttpRequest, LPARAM is 0; the window answers a new heap
// CHttpResponse (ownership passes to the server) or 0.
inline constexpr platform::UINT WM_HTTPSERV_REQUEST = 0x0A04;

// Limits of one request: a head that grows past this many waiting bytes without
// its blank line, or a Content-Length above the body limit, closes the
// connection without an answer.
inline constexpr size_t kHttpMaxHeadBytes = 40960;
inline constexpr uint32_t kHttpMaxBodyBytes = 10485760;
// A client silent this long, on receive or send, is dropped.
inline constexpr uint32_t kHttpIoTimeoutMs = 20000;
// Sends go out in pieces of at most this size.
inline constexpr int kHttpSendPiece = 1400;

// A whole short answer that ends the connection: "HTTP/1.1 " `status`, the
// text/plain `body` with its length, and "Connection: close".
std::string PlainTextReply(const std::string& status, const std::string& body);

// The whole answer to a request head that ReadRequestHead refuses (`code`
// 400 or 501): status line, "Connection: close", a short text page.
std::string FramingErrorReply(int code);

// "302 Moved Temporarily" to `location` (up to a NUL byte it may hold, which
// no header line can carry), with "Connection: close" and no body.
std::string RedirectReply(const std::string& location);

class CHttpServConnection {
 public:
  CHttpServConnection(CHttpServ* pServer, platform::SOCKET hSocket, const std::string& peerAddr,
                      uint16_t nPeerPort, void* pUserData);
  // Stops the receive routine and waits until its work item has returned. The
  // socket is closed by the routine, not here.
  virtual ~CHttpServConnection();
  CHttpServConnection(const CHttpServConnection&) = delete;
  CHttpServConnection& operator=(const CHttpServConnection&) = delete;

  // Runs ReceiveProc as a long pool work item. False when the pool refused it:
  // the routine will then never run.
  bool Start();

  // Blocking send of all of `data` in pieces of 1400 bytes. True when every
  // byte went out (an empty string is true); false on a send error or time-out,
  // with part of the data possibly sent.
  bool SendRaw(const std::string& data);

  // Sends "HTTP/1.1 <status>", the headers in the map's byte-wise name order,
  // a Content-Length line when the body is not empty, the blank line and the
  // body; then deletes the response (takes ownership). True when every byte
  // went out.
  bool SendResponse(CHttpResponse* pResponse);

  CHttpServ* m_pServer;
  platform::SOCKET m_hSocket;  // -1 once closed; handlers may send and receive on it
  std::string m_pszPeerAddr;   // the client's address in dotted text, copied at accept
  uint16_t m_nPeerPort;        // the client's port as in the socket address (network order)
  void* m_pUserData;
  ThreadUtil::CSysPoolThread m_thread;
  std::atomic<int> m_bStop{0};
  CHttpRequest m_request;
  // m_request's head as an origin reads it: where it goes, its body length.
  CRequestReading m_reading;
  // Bytes that arrived after the request in m_request (its body included):
  // the start of the client's next request, for a handler that goes on
  // reading the connection.
  std::string m_strNext;

 private:
  friend class CHttpServ;
  static unsigned ReceiveProc(ThreadUtil::CSysPoolThread* pThread);
  // Reads one request and dispatches it; returns when the connection is done.
  void ReceiveRequest();
  // Closes the socket once (step "Close"); Abort may run on another thread.
  void CloseSocket();
  // Wakes a receive or send blocked on the socket, from another thread.
  void Abort();

  std::mutex m_socketMutex;  // guards closing m_hSocket against Abort
  // Accepted from the server's own listening socket, whose time-outs and
  // TCP_NODELAY the socket took over when it was accepted.
  bool m_bListenerOptions = false;
  // Its place in the server's list; guarded by the server's m_csConnections.
  std::list<CHttpServConnection*>::iterator m_itListed;
};

// True when `addrNet` (network order) and `portHost` are where a server of
// this process listens: a connection there would come back to ourselves.
bool IsOwnListeningEndpoint(uint32_t addrNet, uint16_t portHost);
// The same for an address of either family.
bool IsOwnListeningEndpoint(const platform::IpAddress& address, uint16_t portHost);

class CHttpServ {
 public:
  CHttpServ();
  // Stop(), then the server is gone.
  virtual ~CHttpServ();
  CHttpServ(const CHttpServ&) = delete;
  CHttpServ& operator=(const CHttpServ&) = delete;

  // Listens on `address` (dotted IPv4 text) and `port` (0: the system picks)
  // and starts the accept thread; m_nPort then holds the port. False, with
  // nothing left open, for an invalid address or a failing socket, bind or
  // listen. Call once.
  bool Start(uint16_t port, const std::string& address);

  // Listens on every one of `addresses` (dotted IPv4 or IPv6 text without
  // brackets) at the one `port` and starts the accept thread, which takes
  // clients from all of them; m_nPort then holds the port. All or nothing:
  // false, with nothing left open, when one address can't be listened on,
  // and then *pFailed (when given) holds that address and *pError its errno
  // (platform::kErrAddrInUse when another socket holds the port; 0 for an
  // address that is no address). With port 0 only the first address may
  // be given, since the system would pick a port for each. Call once, and
  // only this Start or the other.
  bool Start(uint16_t port, const std::vector<std::string>& addresses, std::string* pFailed,
             int* pError);

  // Stops the accept thread (within one 2-second select), wakes every
  // connection still being served and waits until each has been deleted, so
  // no thread touches the server afterwards. Messages sent to windows of the
  // calling thread are delivered while it waits. Idempotent. A class that
  // overrides OnRequest calls it from its own destructor, so that no request
  // is still running in it while it is being destroyed.
  void Stop();

  // Called once per connection on its pool thread with the complete request in
  // m_request. It must send the whole answer before returning: the socket is
  // closed right after. The result is ignored. The default answers files from
  // the program's folder, or asks m_hNotifyWnd for the response.
  virtual bool OnRequest(CHttpServConnection* pConnection);

  // A new heap response (caller owns it): code 0 serves the file at the
  // request path below the program's folder (404 when it is missing, not a
  // regular file, or the path climbs out with a ".." segment); 404 and 500 give
  // their canned pages with "$URL" replaced by the path.
  CHttpResponse* BuildResponse(const CHttpRequest& request, int code);

  // Creates, registers and starts a connection. False, with the connection
  // gone again and the socket left to the caller, when the pool refused the
  // connection's work item.
  bool AddConnection(platform::SOCKET hSocket, const std::string& peerAddr, uint16_t nPeerPort,
                     void* pUserData);
  // Unregisters a connection whose receive routine is ending. Its destructor
  // waits for the routine's work item, so it is deleted elsewhere: by the
  // accept thread once the item has finished, or, when there is no accept
  // thread, by a short pool item of its own.
  void RemoveConnection(CHttpServConnection* pConnection);

  // The most connections served at once (0: no limit). A connection beyond
  // it is answered "503 Service Unavailable" at once and closed, so that a
  // flood of slow clients can't take every thread; the refusals are counted
  // in a trace line. May be changed while the server runs.
  void SetMaxConnections(int max) { m_nMaxConnections = max; }

  platform::HWND m_hNotifyWnd = nullptr;
  uint16_t m_nPort = 0;
  std::unique_ptr<ThreadUtil::CThread> m_pAcceptThread;
  std::atomic<int> m_bStop{0};
  CLock m_csConnections;
  std::list<CHttpServConnection*> m_listConnections;  // guarded by m_csConnections

 private:
  static unsigned AcceptThreadProc(ThreadUtil::CThread* pThread);
  // AddConnection; `bListenerOptions` for a socket accepted from this
  // server's listening socket, which already has its time-outs.
  bool RegisterConnection(platform::SOCKET hSocket, const std::string& peerAddr, uint16_t nPeerPort,
                          void* pUserData, bool bListenerOptions);
  // Deletes the ended connections whose work item has finished; with `all`,
  // waits for the others and deletes them too, and stops taking new ones.
  void ReapEnded(bool all);
  void ConnectionDeleted();

  // Answers a connection over the limit; on the accept thread.
  void RefuseOverLimit(platform::SOCKET hSocket);

  std::atomic<int> m_nMaxConnections{0};
  uint64_t m_nRefusedOverLimit = 0;  // the accept thread's count
  int64_t m_nLastLimitTraceMs = 0;   // when the count was last traced

  // The addresses listened on, of either family; listed in the process's
  // endpoints while m_bListed.
  std::vector<platform::IpAddress> m_vecListenAddrs;
  bool m_bListed = false;
  // Takes m_vecListenAddrs out of the process's endpoints once.
  void Unlist();

  // Connections unregistered but not yet deleted, for the accept thread to
  // delete while m_bReaping is set; both guarded by m_csConnections.
  std::vector<CHttpServConnection*> m_vecEnded;
  bool m_bReaping = false;

  // Connections created and not yet deleted; guarded by m_liveMutex. The
  // destructor waits for m_evNoneLive.
  std::mutex m_liveMutex;
  int m_nLive = 0;
  platform::Event m_evNoneLive{/*manualReset=*/true, /*initiallySet=*/true};
};
