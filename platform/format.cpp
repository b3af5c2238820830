#include "platform/format.h"

#include <cstdio>

namespace platform {

std::string FormatV(const char* format, va_list args) {
  // The measuring pass reads the arguments, so the writing pass needs its
  // own copy of them.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string result;
  if (length > 0) {
    result.resize(static_cast<size_t>(length));
    std::vsnprintf(result.data(), result.size() + 1, format, again);
  }
  va_end(again);
  return result;
}

}  // namespace platform
