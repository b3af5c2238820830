// ParseRequestHead on any head text: no crash, and the promises about the
// parsed path hold for every request line that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_server/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  CHttpRequest request;
  ParseRequestHead(request, head);
  if (request.m_strHead != head + "\r\n\r\n") std::abort();
  if (!request.m_strMethod.empty() || !request.m_strUri.empty()) {
    const std::string& path = request.m_strPath;
    if (path.empty() || (path.front() != '/' && path.back() != '/')) std::abort();
  }
  for (const auto& name : request.m_vecParamNames) {
    if (request.m_mapParams.count(name) != 1) std::abort();
  }
  return 0;
}
