// The kioslaverc editor on any file content: no crash; a key that is set
// reads back as set; setting the same again changes no byte; a removed key
// reads as absent; an edit of nothing changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kioslaverc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (platform::EditKioslavercText(text, {}) != text) std::abort();
  // The value comes from the input too, so values with blanks, quotes, "="
  // and line ends are tried.
  const std::string value = text.substr(0, 12);
  const bool writable = value.find_first_of("\r\n") == std::string::npos;
  for (const char* key : {platform::kKdeProxyType, platform::kKdeHttpProxy,
                          platform::kKdeNoProxyFor}) {
    const std::string set = platform::EditKioslavercText(text, {{key, value}});
    const auto read = platform::KioslavercValue(set, key);
    if (writable ? read != value : set != text) std::abort();
    if (platform::EditKioslavercText(set, {{key, value}}) != set) std::abort();
    const std::string removed = platform::EditKioslavercText(set, {{key, std::nullopt}});
    if (platform::KioslavercValue(removed, key).has_value()) std::abort();
  }
  return 0;
}
