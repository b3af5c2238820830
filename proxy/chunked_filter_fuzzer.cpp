// The page filter on any response: decoding and insertion never read or write
// outside the response, and the announced length always matches the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_server/http_message.h"
#include "proxy/response_filter.h"
#include "support/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string response = head + body;
  std::string newHead = head;
  uint32_t length = static_cast<uint32_t>(body.size());
  FilterPage(newHead, response, head.size(), length, "<s>");
  const size_t bodySize = response.size() - head.size();
  const int announced = StringToInt(GetHeaderValue(newHead, "Content-Length", "-1"));
  if (announced < 0 || static_cast<size_t>(announced) != bodySize) std::abort();
  if (GetHeaderValue(newHead, "Transfer-Encoding", "") != "") std::abort();
  return 0;
}
