#include "platform/xdg.h"

#include <cstdlib>

namespace platform {

std::string XdgBaseDir(const char* variable, const char* underHome) {
  std::string base;
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') {
    base = set;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::string();
    base = home;
    if (base.back() != '/') base += '/';
    base += underHome;
  }
  if (base.back() != '/') base += '/';
  return base;
}

}  // namespace platform
