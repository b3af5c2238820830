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
// "\r\nProxy-Connection: " renamed to "\r\nConnection: " and the first
// "http://host" cut from it, then the body. Rebuilt form (filtered relay):
// "method path[?query] HTTP/1.0", one line per name of m_vecHeaderNames that
// is still in m_mapHeaders, a blank line, the body.
void SerializeRequest(const CHttpRequest& request, std::string& text, bool raw);
