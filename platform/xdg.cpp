/*
 * Builds the product's folder paths from the environment. XdgBaseDir picks an XDG variable or a
 * folder under HOME, ProductDir adds "ombrel/", and each getter returns that path. Once
 * UseSystemFolders sets the shared atomic flag, the getters return the system folders rooted at
 * $OMBREL_ROOT instead. Nothing is cached: every call reads the environment again.
 */
#include "platform/xdg.h"

#include <atomic>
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
  // The variable's value gets a final slash too, so "/x/state" and "/x/state/" both give
  // "/x/state/".
  if (base.back() != '/') base += '/';
  return base;
}

namespace {

std::atomic<bool> g_systemFolders{false};

// $OMBREL_ROOT without a trailing "/", empty when unset.
std::string SystemRoot() {
  const char* set = std::getenv("OMBREL_ROOT");
  std::string root = set != nullptr ? set : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string ProductDir(const char* variable, const char* underHome) {
  const std::string base = XdgBaseDir(variable, underHome);
  return base.empty() ? std::string() : base + "ombrel/";
}

}  // namespace

std::string OmbrelConfigDir() {
  if (g_systemFolders) return SystemConfigDir();
  return ProductDir("XDG_CONFIG_HOME", ".config");
}

std::string OmbrelCaDir() {
  // In system mode the CA sits under the state folder, not under the configuration folder that
  // OmbrelConfigDir would then name.
  const std::string dir = g_systemFolders ? SystemStateDir() : OmbrelConfigDir();
  return dir.empty() ? std::string() : dir + "ca/";
}

std::string OmbrelStateDir() {
  if (g_systemFolders) return SystemStateDir();
  return ProductDir("XDG_STATE_HOME", ".local/state");
}

std::string OmbrelCacheDir() {
  if (g_systemFolders) return SystemStateDir();
  return ProductDir("XDG_CACHE_HOME", ".cache");
}

std::string SystemConfigDir() { return SystemRoot() + "/etc/ombrel/"; }
std::string SystemPath(const std::string& absolutePath) { return SystemRoot() + absolutePath; }

std::string SystemStateDir() { return SystemRoot() + "/var/lib/ombrel/"; }

void UseSystemFolders() { g_systemFolders = true; }

}  // namespace platform
