// The per-connection proxy settings that browsers and other programs of the
// desktop read, kept in one ini file in place of the system's per-connection
// options: $XDG_CONFIG_HOME/ombrel/internet-settings.ini (~/.config/... when
// the variable is unset). One section per connection, "LAN" for the LAN
// settings, else the dial-up connection's name; keys ProxyServer, Flags (in
// decimal) and ProxyBypass. Without XDG_CONFIG_HOME and HOME there is no
// settings file: both functions fail with ENOENT.
//
// Both return 0, or an errno value; what is left behind is said at each.
#pragma once

#include <string>

namespace platform {

// The flags of a connection: direct access, and a proxy server.
inline constexpr unsigned kProxyTypeDirect = 1;
inline constexpr unsigned kProxyTypeProxy = 2;

struct ConnectionSettings {
  std::string strProxyServer;
  unsigned nFlags = kProxyTypeDirect;
  std::string strProxyBypass;
};

// Reads the three settings of `connection` (empty: the LAN settings); a key
// that is missing reads as an empty text or, for the flags, direct access.
// 0, or an errno value with *settings unchanged when there is no settings
// path. A missing file is not an error: it holds the defaults.
int QueryConnectionSettings(const std::string& connection, ConnectionSettings* settings);

// Replaces the three keys of `connection`'s section and leaves everything
// else in the file as it was. The new content is written to a temporary file
// beside the settings file and renamed over it, so readers see the old file
// or the new one, never a mix. 0, or an errno value with the file untouched.
int SetConnectionSettings(const std::string& connection, const ConnectionSettings& settings);

}  // namespace platform
