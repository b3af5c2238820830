// The filtered relay: an allowed request is rewritten to HTTP/1.0 and sent to
// its origin on a pool thread, and the answer is collected, corrected,
// given the configured script when it is an HTML page, and handed back to
// the pipeline; a large or video answer is streamed to the browser instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/filter_lists.h"
#include "http_server/http_message.h"
#include "http_server/http_serv.h"
#include "platform/sync.h"

class CProxyHttpServ;

inline constexpr uint32_t kOriginIoTimeoutMs = 60000;  // the origin socket's send and receive
inline constexpr int kFilteredReadSize = 10240;
inline constexpr uint32_t kStreamThreshold = 1048576;
// An origin whose header block grows past this many bytes without its blank
// line is given up like one that closes before it: nothing is sent. Bounds
// what a relay holds for a header that never ends.
inline constexpr size_t kMaxResponseHeadBytes = 1048576;

// One filtered relay. The pipeline owns everything it points to and waits for
// m_pDoneEvent before it lets go of them; the job never touches the record
// after signalling.
struct CRelayJob {
  CProxyHttpServ* m_pServer = nullptr;
  CHttpServConnection* m_pConnection = nullptr;  // its socket gets a streamed answer
  CHttpRequest* m_pRequest = nullptr;            // the pipeline's copy; the job edits its headers
  // Where the decision sent the request: the canonical host key and port.
  std::string m_strHostKey;
  uint16_t m_nPort = 0;
  // The script for HTML pages from the configuration the decision was made
  // on (empty: none), so a reload meanwhile can't give one request two.
  CSharedText m_strScript;
  std::string* m_pResponse = nullptr;       // out: the answer to send, empty for none
  platform::Event* m_pDoneEvent = nullptr;  // auto-reset, signalled once at the end
};

// The pool routine of a filtered relay; returns 0.
unsigned RelayJobProc(CRelayJob* pJob);

// Runs the filtered relay of `request` to `hostKey`:`port` (where the
// decision sent it), with `script` for HTML pages, for `pConnection` as a
// long pool work item and waits for it; the answer to send (empty for none)
// goes to `response`. False, with nothing waited for, when the pool refused
// the job: nobody would ever signal its event.
bool RunFilteredRelay(CProxyHttpServ* pServer, CHttpServConnection* pConnection,
                      CHttpRequest& request, const std::string& hostKey, uint16_t port,
                      const CSharedText& script, std::string& response);
