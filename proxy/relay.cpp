#include "proxy/relay.h"

#include <algorithm>
#include <vector>

#include "platform/thread_pool.h"
#include "proxy/request_serialize.h"
#include "proxy/response_filter.h"
#include "proxy/stream_relay.h"
#include "support/socket_util.h"
#include "support/string_util.h"

namespace {

// Closes the origin socket on every way out of the relay.
class COriginSocket {
 public:
  COriginSocket() = default;
  ~COriginSocket() {
    if (m_hSocket != INVALID_SOCKET) platform::CloseSocket(m_hSocket);
  }
  COriginSocket(const COriginSocket&) = delete;
  COriginSocket& operator=(const COriginSocket&) = delete;

  SOCKET m_hSocket = INVALID_SOCKET;
};

// A Content-Length of 0 (or none) means "until the origin closes"; a negative
// one is never reached.
bool BodyComplete(int length, size_t bodyBytes) {
  return length > 0 && bodyBytes >= static_cast<size_t>(length);
}

// Sends the request and reads the answer; an HTML page gets `script`
// (none when empty). Gives the complete, corrected and
// filtered response, or an empty text when there is nothing to send (also
// after the answer was streamed to `browser`).
std::string Relay(CHttpRequest& request, const std::string& host, uint16_t port,
                  const std::string& script, SOCKET browser) {
  // An HTTP/1.0 request without Accept-Encoding gets a plain body that can be
  // edited, and "Connection: Close" makes the end of the body the close.
  request.m_mapHeaders.erase("Accept-Encoding");
  request.m_mapHeaders.erase("Proxy-Connection");
  request.m_mapHeaders.emplace("Connection", "Close");
  std::vector<std::string>& names = request.m_vecHeaderNames;
  if (std::find(names.begin(), names.end(), "Connection") == names.end()) {
    names.push_back("Connection");
  }
  std::string text;
  SerializeRequest(request, text, /*raw=*/false);

  COriginSocket origin;
  if (!ConnectToOrigin(&origin.m_hSocket, host, port)) return {};
  SetRecvTimeout(origin.m_hSocket, kOriginIoTimeoutMs);
  SetSendTimeout(origin.m_hSocket, kOriginIoTimeoutMs);
  if (SendAll(origin.m_hSocket, text.data(), static_cast<int>(text.size()), 0) <= 0) return {};

  std::string response;
  size_t headLength = 0;  // 0 until the blank line after the header has arrived
  size_t searchFrom = 0;
  int length = 0;
  char buffer[kFilteredReadSize];
  int received = platform::Recv(origin.m_hSocket, buffer, sizeof(buffer), 0);
  while (received > 0) {
    response.append(buffer, static_cast<size_t>(received));
    if (headLength == 0) {
      const size_t end = response.find("\r\n\r\n", searchFrom);
      if (end == std::string::npos) {
        if (response.size() > kMaxResponseHeadBytes) return {};
        searchFrom = response.size() - std::min<size_t>(response.size(), 3);
      } else {
        headLength = end + 4;
        const std::string head = response.substr(0, headLength);
        length = StringToInt(GetHeaderValueAnyCase(head, "Content-Length", ""));
        if (length > 0 && static_cast<uint32_t>(length) <= kStreamThreshold) {
          response.reserve(headLength + static_cast<size_t>(length));
        }
        if (!BodyComplete(length, response.size() - headLength)) {
          const std::string type = GetHeaderValueAnyCase(head, "Content-Type", "");
          if (type.find("video") != std::string::npos ||
              length > static_cast<int>(kStreamThreshold) ||
              response.size() - headLength > kStreamThreshold) {
            StreamRelay(origin.m_hSocket, browser, response);
            return {};
          }
        }
      }
    }
    if (headLength != 0) {
      const size_t bodyBytes = response.size() - headLength;
      if (BodyComplete(length, bodyBytes)) break;
      // A body without a usable length would otherwise be held whole however
      // long it grows: past the threshold, the rest goes out as a stream.
      if (bodyBytes > kStreamThreshold) {
        StreamRelay(origin.m_hSocket, browser, response);
        return {};
      }
    }
    received = platform::Recv(origin.m_hSocket, buffer, sizeof(buffer), 0);
  }

  if (headLength == 0) return {};
  size_t bodyBytes = response.size() - headLength;
  std::string head = response.substr(0, headLength);
  for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection"}) {
    SpellHeaderName(head, name);
  }
  if (length == 0) {
    SetHeader(head, "Content-Length", IntToString(static_cast<int>(bodyBytes)), /*bAdd=*/true);
    length = static_cast<int>(bodyBytes);
  } else if (!BodyComplete(length, bodyBytes)) {
    return {};  // closed before the announced body was complete
  } else if (bodyBytes > static_cast<size_t>(length)) {
    // Bytes past the announced length belong to no response; left in, the
    // script could land among them, outside what the browser reads.
    response.resize(headLength + static_cast<size_t>(length));
    bodyBytes = static_cast<size_t>(length);
  }
  SetHeader(head, "Connection", "Close", /*bAdd=*/true);

  if (!script.empty() &&
      GetHeaderValueAnyCase(head, "Content-Type", "").find("text/html") != std::string::npos) {
    uint32_t bodyLength = static_cast<uint32_t>(length);
    FilterPage(head, response, headLength, bodyLength, script);
  }
  response.replace(0, headLength, head);
  return response;
}

}  // namespace

unsigned RelayJobProc(CRelayJob* pJob) {
  const SOCKET browser =
      pJob->m_pConnection != nullptr ? pJob->m_pConnection->m_hSocket : INVALID_SOCKET;
  *pJob->m_pResponse = Relay(*pJob->m_pRequest, pJob->m_strHostKey, pJob->m_nPort,
                              pJob->m_strScript.str(), browser);
  // The last touch of the job: once the event is set, the pipeline frees it.
  pJob->m_pDoneEvent->Set();
  return 0;
}

bool RunFilteredRelay(CProxyHttpServ* pServer, CHttpServConnection* pConnection,
                      CHttpRequest& request, const std::string& hostKey, uint16_t port,
                      const CSharedText& script, std::string& response) {
  platform::Event done(/*manualReset=*/false);
  CRelayJob job;
  job.m_pServer = pServer;
  job.m_pConnection = pConnection;
  job.m_pRequest = &request;
  job.m_strHostKey = hostKey;
  job.m_nPort = port;
  job.m_strScript = script;
  job.m_pResponse = &response;
  job.m_pDoneEvent = &done;
  // This thread only waits for the job: on a pool thread it takes the job itself.
  if (!platform::RunLongWorkItemForWaiter([&job] { RelayJobProc(&job); })) return false;
  done.Wait(platform::kInfinite);
  return true;
}
