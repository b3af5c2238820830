/*
 * Keeps per-connection proxy settings (server, flags, bypass list) in an ini file under the user's
 * config folder, one section per connection, through the private-profile ini calls. Both functions
 * get the path and the section from the two helpers. The query reads the three keys and fills in
 * defaults. The setter writes into a copy of the file and renames it over the original, so the
 * three keys change together.
 */
#include "platform/internet_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ansi.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/xdg.h"

namespace platform {

namespace {

// The settings file's path (ANSI); empty when neither XDG_CONFIG_HOME nor
// HOME is set.
std::string InternetSettingsPath() {
  const std::string dir = OmbrelConfigDir();
  return dir.empty() ? std::string() : Utf8ToAnsiString(dir) + "internet-settings.ini";
}

// The section that holds `connection`'s settings.
std::string ConnectionSection(const std::string& connection) {
  return connection.empty() ? std::string("LAN") : connection;
}

}  // namespace

int QueryConnectionSettings(const std::string& connection, ConnectionSettings* settings) {
  const std::string path = InternetSettingsPath();
  if (path.empty()) return ENOENT;
  const std::string section = ConnectionSection(connection);
  ConnectionSettings read;
  read.strProxyServer = GetPrivateProfileString(section, "ProxyServer", "", path);
  const std::string flags = GetPrivateProfileString(section, "Flags", "", path);
  // A missing or empty Flags key gives direct access; other text goes through strtoul in base 10,
  // so "3" reads as 3 and text with no leading digit reads as 0.
  read.nFlags = flags.empty() ? kProxyTypeDirect
                              : static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 10));
  read.strProxyBypass = GetPrivateProfileString(section, "ProxyBypass", "", path);
  *settings = read;
  return 0;
}

int SetConnectionSettings(const std::string& connection, const ConnectionSettings& settings) {
  const std::string path = InternetSettingsPath();
  if (path.empty()) return ENOENT;
  if (!MakeFoldersOf(path)) return errno != 0 ? errno : EIO;
  // All three keys change in one rename: the keys are written into a copy
  // beside the file, which then takes its place.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  // The temporary file is made in the settings file's own folder because rename only works within
  // one file system.
  const std::string temp = CreateUniqueFile(dir, "ist");
  if (temp.empty()) return errno != 0 ? errno : EIO;
  const std::string section = ConnectionSection(connection);
  // The order of this short-circuit chain matters: the old file is copied first so that the other
  // sections survive. The rename runs only after all three writes succeed, so any failure leaves
  // the settings file as it was.
  const bool ok =
      (!PathExists(path) || CopyFile(path, temp)) &&
      WritePrivateProfileString(section, "ProxyServer", settings.strProxyServer, temp) &&
      WritePrivateProfileString(section, "Flags", std::to_string(settings.nFlags), temp) &&
      WritePrivateProfileString(section, "ProxyBypass", settings.strProxyBypass, temp) &&
      RenameFile(temp, path);
  if (!ok) {
    // errno is taken before RemoveFile, which may change it; EIO is returned when the failing call
    // left errno at 0.
    const int error = errno != 0 ? errno : EIO;
    RemoveFile(temp);
    return error;
  }
  return 0;
}

}  // namespace platform
