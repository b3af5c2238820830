#include "app/proxy_backends.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/gnome_proxy.h"
#include "platform/internet_settings.h"
#include "platform/kioslaverc.h"

namespace {

// The port of `text` when it starts with `prefix` followed by digits; 0
// otherwise.
int PortAfter(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return 0;
  text.remove_prefix(prefix.size());
  int port = 0;
  size_t digits = 0;
  while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') {
    port = port * 10 + (text[digits] - '0');
    ++digits;
  }
  return digits > 0 && port <= 65535 ? port : 0;
}

std::string TrimmedValue(const std::optional<std::string>& value) {
  if (!value) return std::string();
  const size_t start = value->find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return value->substr(start, value->find_last_not_of(" \t") - start + 1);
}

// The value of `key`, std::nullopt when `values` do not name it.
std::optional<std::string> ValueOf(const platform::DesktopProxyValues& values, const char* key) {
  const auto found = values.find(key);
  // A key that is present but holds std::nullopt, as Unset writes, also reads as std::nullopt.
  return found == values.end() ? std::nullopt : found->second;
}

// The settings file: one connection's section, written whole. Its proxy
// value names http and https in one text, so it has no https keys apart.
class CSettingsFileBackend : public CProxyBackend {
 public:
  // The connection name is fixed here and is put into every Read and PointAt result.
  explicit CSettingsFileBackend(const std::string& strConnection)
      : m_strConnection(strConnection) {}

  const char* Name() const override { return kFilePlace; }
  // No availability check is made, so this backend takes part on every desktop.
  bool Applies() const override { return true; }
  std::vector<CProxyKey> Keys() const override {
    // Flags is the only key marked as not quoted, and none of the keys is marked as https.
    return {{kFileConnection},
            {kFileProxyServer},
            {kFileFlags, /*bHttps=*/false, /*bQuoted=*/false},
            {kFileProxyBypass}};
  }

  int Read(platform::DesktopProxyValues* values) const override {
    platform::ConnectionSettings settings;
    const int error = platform::QueryConnectionSettings(m_strConnection, &settings);
    // When the query fails, `values` is left untouched.
    if (error != 0) return error;
    *values = {{kFileConnection, m_strConnection},
               {kFileProxyServer, settings.strProxyServer},
               {kFileFlags, std::to_string(settings.nFlags)},
               {kFileProxyBypass, settings.strProxyBypass}};
    return 0;
  }

  // A value that is not there reads as the file's own default: the LAN
  // settings, empty texts, direct access.
  int Write(const platform::DesktopProxyValues& values) const override {
    platform::ConnectionSettings settings;
    settings.strProxyServer = ValueOf(values, kFileProxyServer).value_or("");
    const std::string flags = ValueOf(values, kFileFlags).value_or("");
    // Missing or empty flags mean direct access; text that is not a number parses as 0.
    settings.nFlags = flags.empty()
                          ? platform::kProxyTypeDirect
                          : static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 10));
    settings.strProxyBypass = ValueOf(values, kFileProxyBypass).value_or("");
    // The section written is the one named in `values`, not m_strConnection.
    return platform::SetConnectionSettings(ValueOf(values, kFileConnection).value_or(""), settings);
  }

  // Only http (and, when asked, https) goes to the proxy; other protocols
  // stay direct.
  platform::DesktopProxyValues PointAt(const std::string& host, int nPort, bool bHttps,
                                       bool /*bHttpsOnly*/) const override {
    const std::string address = host + ":" + std::to_string(nPort);
    std::string server = "http=" + address + ";";
    if (bHttps) server += "https=" + address + ";";
    return {{kFileConnection, m_strConnection},
            {kFileProxyServer, server},
            {kFileFlags, std::to_string(platform::kProxyTypeDirect | platform::kProxyTypeProxy)},
            {kFileProxyBypass, ""}};
  }

  int LoopbackPort(const platform::DesktopProxyValues& values) const override {
    // A match needs http first in the server text, which is where PointAt puts it; any other
    // server text gives 0.
    return PortAfter(ValueOf(values, kFileProxyServer).value_or(""), "http=127.0.0.1:");
  }

  // A section nobody set holds direct access; the connection stays.
  platform::DesktopProxyValues Unset() const override {
    // No connection key is returned, so writing these values leaves the connection's name to the
    // caller's map.
    return {{kFileProxyServer, ""},
            {kFileFlags, std::to_string(platform::kProxyTypeDirect)},
            {kFileProxyBypass, ""}};
  }

 private:
  std::string m_strConnection;
};

class CGnomeBackend : public CProxyBackend {
 public:
  const char* Name() const override { return kGnomePlace; }
  // Whether this backend takes part depends on the platform reporting that GNOME proxy settings
  // are available.
  bool Applies() const override { return platform::GnomeProxySettingsAvailable(); }
  // Sorted by name, as the state file has always listed them.
  std::vector<CProxyKey> Keys() const override {
    return {{platform::kGnomeHttpHost},
            {platform::kGnomeHttpPort},
            {platform::kGnomeHttpsHost, /*bHttps=*/true},
            {platform::kGnomeHttpsPort, /*bHttps=*/true},
            {platform::kGnomeIgnoreHosts},
            {platform::kGnomeMode}};
  }
  int Read(platform::DesktopProxyValues* values) const override {
    return platform::ReadGnomeProxy(values);
  }
  int Write(const platform::DesktopProxyValues& values) const override {
    return platform::WriteGnomeProxy(values);
  }
  // Settings that are gone (the schema was removed) have nothing to give back.
  bool IsGone(int nError) const override { return nError == ENOENT; }

  platform::DesktopProxyValues PointAt(const std::string& host, int nPort, bool bHttps,
                                       bool bHttpsOnly) const override {
    platform::DesktopProxyValues values;
    // In https-only mode the http host, port, ignore list and mode are left out, so writing the
    // result leaves them as they are.
    if (!bHttpsOnly) {
      // Text values carry single quotes, and the ignore list is written as an empty typed string
      // array.
      values = {{platform::kGnomeHttpHost, "'" + host + "'"},
                {platform::kGnomeHttpPort, std::to_string(nPort)},
                {platform::kGnomeIgnoreHosts, "@as []"},
                {platform::kGnomeMode, "'manual'"}};
    }
    // With bHttpsOnly set and bHttps clear, the map comes back empty.
    if (bHttps) {
      values[platform::kGnomeHttpsHost] = "'" + host + "'";
      values[platform::kGnomeHttpsPort] = std::to_string(nPort);
    }
    return values;
  }

  int LoopbackPort(const platform::DesktopProxyValues& values) const override {
    const auto port = ValueOf(values, platform::kGnomeHttpPort);
    // The values are compared in their quoted form, and a missing mode or host never matches. Any
    // mode other than 'manual' gives 0.
    if (ValueOf(values, platform::kGnomeMode) != "'manual'" ||
        ValueOf(values, platform::kGnomeHttpHost) != "'127.0.0.1'" || !port) {
      return 0;
    }
    // An empty prefix parses the leading digits of the port value, so "8080" gives 8080.
    return PortAfter(*port, "");
  }
};

class CKdeBackend : public CProxyBackend {
 public:
  const char* Name() const override { return kKdePlace; }
  // Unlike GNOME, this backend is chosen by whether the platform wants KDE proxy settings.
  bool Applies() const override { return platform::KdeProxySettingsWanted(); }
  // Sorted by name, as the state file has always listed them.
  std::vector<CProxyKey> Keys() const override {
    return {{platform::kKdeNoProxyFor},
            {platform::kKdeProxyType},
            {platform::kKdeHttpProxy},
            {platform::kKdeHttpsProxy, /*bHttps=*/true}};
  }
  int Read(platform::DesktopProxyValues* values) const override {
    return platform::ReadKdeProxy(values);
  }
  int Write(const platform::DesktopProxyValues& values) const override {
    return platform::WriteKdeProxy(values);
  }

  platform::DesktopProxyValues PointAt(const std::string& host, int nPort, bool bHttps,
                                       bool bHttpsOnly) const override {
    const std::string proxy = "http://" + host + " " + std::to_string(nPort);
    platform::DesktopProxyValues values;
    if (!bHttpsOnly) {
      // Proxy type "1" is written together with an empty no-proxy list.
      values = {{platform::kKdeProxyType, "1"},
                {platform::kKdeHttpProxy, proxy},
                {platform::kKdeNoProxyFor, ""}};
    }
    if (bHttps) values[platform::kKdeHttpsProxy] = proxy;
    return values;
  }

  // KDE writes host and port apart by a blank; a colon is read too.
  int LoopbackPort(const platform::DesktopProxyValues& values) const override {
    const std::string http = TrimmedValue(ValueOf(values, platform::kKdeHttpProxy));
    const int port = PortAfter(http, "http://127.0.0.1 ");
    return port != 0 ? port : PortAfter(http, "http://127.0.0.1:");
  }
};

}  // namespace

// By default no error counts as the settings being gone.
bool CProxyBackend::IsGone(int /*nError*/) const {
  return false;
}

platform::DesktopProxyValues CProxyBackend::Unset() const {
  platform::DesktopProxyValues values;
  // Every key maps to std::nullopt, which marks it as absent.
  for (const CProxyKey& key : Keys()) values[key.pszName] = std::nullopt;
  return values;
}

std::vector<std::string> CProxyBackend::SavedKeys(bool bHttps) const {
  std::vector<std::string> names;
  for (const CProxyKey& key : Keys()) {
    // With bHttps set every key is kept; otherwise only keys not marked https are kept.
    if (bHttps || !key.bHttps) names.push_back(key.pszName);
  }
  return names;
}

std::vector<std::string> CProxyBackend::HttpsKeys() const {
  std::vector<std::string> names;
  for (const CProxyKey& key : Keys()) {
    if (key.bHttps) names.push_back(key.pszName);
  }
  return names;
}

CProxyBackends DesktopProxyBackends(const std::string& strConnection) {
  CProxyBackends backends;
  // The order is settings file, then GNOME, then KDE, and each backend is owned by its unique_ptr.
  backends.push_back(std::make_unique<CSettingsFileBackend>(strConnection));
  backends.push_back(std::make_unique<CGnomeBackend>());
  backends.push_back(std::make_unique<CKdeBackend>());
  return backends;
}
