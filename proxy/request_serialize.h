// Writing a parsed request back out for the origin server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http_server/http_message.h"

// The query string of the rebuilt request: parameters in order of first
// appearance; a NUL-joined repeated value becomes name=a&name=b, a value of
// one NUL byte (given as "name=") becomes "name=", an empty value (given
// without "=") the name alone.
std::string BuildQueryString(const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& names);

// Raw form (pass-through): the head as received with the first
// "\r\nProxy-Connection: " renamed to "\r\nConnection: " and an
// "http://host" cut from the request target, then the body. Rebuilt form (filtered relay):
// "method path[?query] HTTP/1.0", one line per name of m_vecHeaderNames that
// is still in m_mapHeaders, a blank line, the body.
void SerializeRequest(const CHttpRequest& request, std::string& text, bool raw);

// A request head (complete, as received, read as `reading`) as it goes to the
// origin `authority` it was decided for, so that the origin serves what was
// decided: an absolute-form target becomes origin-form; a Host that names
// another server than the target (compared by canonical key and port) is
// replaced by the target's authority, a missing Host is added with
// `authority` (RFC 9112 3.2.2); the first "Proxy-Connection: " becomes
// "Connection: "; every other line keeps its bytes.
std::string HeadForOrigin(const std::string& head, const CRequestReading& reading,
                          const std::string& authority);

// The same for a parsed request, in both forms SerializeRequest writes: its
// head, its path, and its Host entry (under the name as the client spelled
// it, or "Host" when it had none).
void PrepareForOrigin(CHttpRequest& request, const CRequestReading& reading,
                      const std::string& authority);
