// ParseRequestHead and ReadRequestHead on any head text: no crash, the
// promises about the parsed path hold for every request line that parses,
// and a head that reads as one request has no line an origin could split
// otherwise, and a target in origin form.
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
  CRequestReading reading;
  const int error = ReadRequestHead(request.m_strHead, &reading);
  if (error != reading.m_nError || (error != 0 && error != 400 && error != 501)) std::abort();
  if (error == 0) {
    // The head ends at its first blank line; what follows is not its.
    const std::string text = request.m_strHead.substr(0, request.m_strHead.find("\r\n\r\n"));
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) std::abort();
    }
    const std::string& target = reading.m_strTarget;
    if (target.empty() || (reading.m_bAbsoluteForm && target[0] != '/')) std::abort();
    if (reading.m_bAbsoluteForm && reading.m_strAuthority.find('@') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
