// HTTP message records shared by the server and the proxy, the request head
// parser, the stream splitter, and the functions that read or edit a head held
// as raw text. No sockets, no threads: everything here is a plain value.
//
// The header-text functions compare names byte for byte, with case; the
// reading that decides where a request goes and where it ends
// (ReadRequestHead, and the splitter's framing) finds Host, Content-Length
// and Transfer-Encoding whatever the case of their names, as origins do.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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
// only (its name in any case, as an origin reads it); a head without one has
// no body. Body bytes are emitted as they arrive,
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

 private:
  // Bytes of m_strBuffer already searched for the end of a head, so that a
  // head arriving a byte at a time is not searched again from its start.
  size_t m_nScanned = 0;
};

// Fills a freshly default-constructed `request` from `head`: everything before
// the request's first CR LF CR LF, without those four bytes. A request line that
// is not exactly three blank-separated tokens leaves every member but m_strHead
// empty.
void ParseRequestHead(CHttpRequest& request, const std::string& head);

// The head-text functions below take a complete head: lines separated by
// CR LF, ending with CR LF CR LF.

// A request head as an origin server reads it (RFC 9112), so that what the
// proxy decides is what the origin will serve: where the request goes, where
// it ends, and whether it can be read at all. Host, Content-Length and
// Transfer-Encoding are found whatever the case of their names.
struct CRequestReading {
  // 0 when the head reads as one request; otherwise the status that refuses
  // it: 501 for Transfer-Encoding (bodies are not framed that way here), 400
  // for anything an origin might read otherwise than we do.
  int m_nError = 0;
  // Where the request goes: an absolute-form target's authority, else the
  // Host value; empty when neither names one (an HTTP/1.0 request without
  // Host). For CONNECT, the authority-form target.
  std::string m_strAuthority;
  bool m_bAbsoluteForm = false;  // the target named scheme and authority
  bool m_bHttps = false;         // ... with the scheme "https"
  // The target in origin form: path and query, "/" for an absolute-form
  // target without a path; "*" and an authority-form target as written.
  std::string m_strTarget;
  bool m_bHasHost = false;
  std::string m_strHostValue;     // the Host line's value, trimmed
  uint32_t m_nContentLength = 0;  // 0 without a Content-Length line

  // The target's path: m_strTarget without its query.
  std::string Path() const { return m_strTarget.substr(0, m_strTarget.find('?')); }
};

// Reads `head` (a complete head: request line, header lines, CR LF CR LF).
// Refused with 400: a line that ends in a bare LF or holds a bare CR or a
// NUL; a request line other than "method SP target SP HTTP/d.d"; a target
// that is neither origin-form ("/..."), absolute-form with http or https
// and a plain authority (no user info, no fragment), authority-form after
// CONNECT nor "*" after OPTIONS; a header line that folds (begins with a
// blank), has no colon, has no name or white space before its colon, or a
// control byte in its value; a second Host line (any case); Content-Length
// values that are not one plain decimal number of at most 10 digits below
// 2^31 or that differ. Transfer-Encoding (any case) gives 501. On refusal
// the other members are unspecified. Returns m_nError.
int ReadRequestHead(std::string_view head, CRequestReading* reading);

// The Content-Length a head announces for the splitter: the value of the
// first header line named Content-Length in any case, as StringToInt reads
// it; 0 when none.
int GetContentLengthAnyCase(std::string_view head);

// The trimmed value of the first header line named `name` in any case of
// its letters (an origin may write "content-type"); `defaultValue` when none.
std::string GetHeaderValueAnyCase(std::string_view head, std::string_view name,
                                  const std::string& defaultValue);

// Writes every header line named `name` in another case with `name`'s own
// spelling (same length, in place), so that the functions below, which
// compare names exactly, edit that line instead of adding a second one
// beside it.
void SpellHeaderName(std::string& head, std::string_view name);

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
