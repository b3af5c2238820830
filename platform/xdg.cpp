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

namespace {

std::string ProductDir(const char* variable, const char* underHome) {
  const std::string base = XdgBaseDir(variable, underHome);
  return base.empty() ? std::string() : base + "ombrel/";
}

}  // namespace

std::string OmbrelConfigDir() { return ProductDir("XDG_CONFIG_HOME", ".config"); }

std::string OmbrelCaDir() {
  const std::string dir = OmbrelConfigDir();
  return dir.empty() ? std::string() : dir + "ca/";
}

std::string OmbrelStateDir() { return ProductDir("XDG_STATE_HOME", ".local/state"); }

}  // namespace platform
