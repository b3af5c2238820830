#include "config/host_key.h"

#include "platform/idna.h"
#include "support/string_util.h"
#include "support/text_convert.h"

std::string CanonicalHostKey(const std::string& host, EHostText encoding) {
  std::string key = ToLowerAscii(host);
  if (!key.empty() && key.back() == '.') key.pop_back();
  bool ascii = true;
  for (const char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return key;
  std::string aLabel;
  if (platform::HostToALabel(encoding == EHT_ANSI ? AnsiToUtf8(key) : key, &aLabel)) return aLabel;
  return key;
}
