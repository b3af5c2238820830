// HTTP message records shared by the server and the proxy, the request head
// parser, the stream splitter, and the functions that read or edit a head held
// as raw text. No sockets, no threads: everything here is a plain value.
//
// Header names are compared byte for byte, with case, everywhere but in the
// parser's absolute-URL prefix test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A parsed request. A default-constructed record has every member empty.
struct CHttpRequest {
  std::string m_strMethod;  // first token of the request line, as received
  std::string m_strHead;    // the whole head, request line included, ending CR LF CR LF
  std::string m_strUri;     // second token of the request line, as received
  // The target without its query and without a leading "http://" + Host. After
  // a successful parse it is never empty and begins with "/" or ends with one.
  std::string m_strPath;
  std::map<std::string, std::string> m_mapHeaders;  // last value of each name
  std::vector<std::string> m_vecHeaderNames;        // every header line's name, in arrival order
  // Query parameters exactly as received (no percent-decoding). An empty value
  // after "=" is one NUL byte; repeated names are joined with a NUL byte.
  std::map<std::string, std::string> m_mapParams;
  std::vector<std::string> m_vecParamNames;  // each name once, in order of first appearance
  std::string m_strBody;
};

// A response a handler hands to the server, which sends and deletes it.
struct CHttpResponse {
  std::string m_strStatus;                          // "200 OK", "404 Not Found", ...
  std::map<std::string, std::string> m_mapHeaders;  // sent in byte-wise name order
  std::vector<std::string> m_vecHeaderNames;        // kept beside the map; not sent
  std::string m_strBody;
};

enum { HTTP_PIECE_HEAD = 0, HTTP_PIECE_BODY = 1 };

struct CHttpPiece {
  int32_t m_nType = HTTP_PIECE_HEAD;  // HTTP_PIECE_HEAD or HTTP_PIECE_BODY
  std::string m_strData;
};

// Cuts one byte stream carrying message after message into heads (each with
// its final CR LF CR LF) and body pieces. Bodies are framed by Content-Length
// only; a head without one has no body. Body bytes are emitted as they arrive,
// so a large body is never held whole.
class CHttpSplitter {
 public:
  CHttpSplitter() = default;
  virtual ~CHttpSplitter() = default;

  // Clears `pieces`, appends `data` to the stream and emits every complete
  // piece. Returns the number of pieces.
  int Split(const std::string& data, std::vector<CHttpPiece>& pieces);

  uint32_t m_nBodyLeft = 0;  // body bytes still expected; 0 between messages
  std::string m_strBuffer;   // bytes received but not yet emitted
};

// Fills a freshly default-constructed `request` from `head`: everything before
// the request's first CR LF CR LF, without those four bytes. A request line that
// is not exactly three blank-separated tokens leaves every member but m_strHead
// empty.
void ParseRequestHead(CHttpRequest& request, const std::string& head);

// The head-text functions below take a complete head: lines separated by
// CR LF, ending with CR LF CR LF.

// Whether the body framing of a request head is one this server follows, so
// that the server and an origin behind it cut the stream into the same
// requests: 0 when it is; 501 when the head carries Transfer-Encoding (not
// framed here); 400 when its Content-Length headers are not all one plain
// decimal number of at most 10 digits below 2^31. Header names are compared
// without regard to ASCII case here, as an origin compares them.
int CheckRequestFraming(const std::string& head);

// StringToInt of the first line beginning "Content-Length: " (exactly so); 0 when none.
int GetContentLength(const std::string& head);

// Replaces "old: " by "new: " at the start of the first line that begins with
// "old: ". False, head unchanged, when there is no such line.
bool RenameHeader(std::string& head, const std::string& oldName, const std::string& newName);

// Removes the first line beginning "name:" (blank or not after the colon).
// False, head unchanged, when there is no such line.
bool RemoveHeader(std::string& head, const std::string& name);

// The trimmed text after "name: " on the first line that begins so; the
// default when none does (a line with no blank after the colon does not match).
std::string GetHeaderValue(const std::string& head, const std::string& name,
                           const std::string& defaultValue);

// Sets the first line beginning "name:" to "name: value". Without such a line,
// and with bAdd, inserts "name: value" as the last header line; without bAdd
// the head is left as it was.
void SetHeader(std::string& head, const std::string& name, const std::string& value, bool bAdd);

// Removes "http://host" from the first "http://" in the head up to the next
// "/" after it, and gives the host. False, head and host unchanged, when there
// is no "http://" or no "/" after it.
bool StripAbsoluteUrl(std::string& head, std::string* host);
