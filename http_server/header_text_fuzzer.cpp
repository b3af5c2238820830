// The head-text functions on any head and header name: no crash, and the
// edits keep the head's framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_server/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: name, NUL, head. Without a NUL the name is "Connection".
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string name = nul == std::string::npos ? "Connection" : input.substr(0, nul);
  std::string head = nul == std::string::npos ? input : input.substr(nul + 1);
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) head += "\r\n\r\n";

  (void)GetContentLength(head);
  (void)GetHeaderValue(head, name, "");

  std::string edited = head;
  RenameHeader(edited, name, "X-Renamed");
  RemoveHeader(edited, name);
  SetHeader(edited, name, "v", /*bAdd=*/true);
  if (edited.size() < 4 || edited.compare(edited.size() - 4, 4, "\r\n\r\n") != 0) std::abort();

  std::string host;
  std::string stripped = head;
  if (StripAbsoluteUrl(stripped, &host) && stripped.size() != head.size() - 7 - host.size()) {
    std::abort();
  }
  return 0;
}
