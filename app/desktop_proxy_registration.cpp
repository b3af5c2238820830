#include "app/desktop_proxy_registration.h"

#include <cstdlib>
#include <string_view>

#include "app/connection_proxy.h"
#include "platform/ansi.h"
#include "platform/debug.h"
#include "platform/exit_guard.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "platform/xdg.h"
#include "support/socket_util.h"

namespace {

constexpr char kOwnerSection[] = "Owner";
constexpr char kFileSection[] = "File";
constexpr char kGnomeSection[] = "GNOME";
constexpr char kKdeSection[] = "KDE";
constexpr char kLoopback[] = "127.0.0.1";
// Long enough for a loopback connect to a live listener on a busy machine;
// a port where nobody listens is refused at once.
constexpr uint32_t kListenProbeMs = 500;

const char* const kGnomeKeys[] = {platform::kGnomeMode, platform::kGnomeIgnoreHosts,
                                  platform::kGnomeHttpHost, platform::kGnomeHttpPort};
const char* const kKdeKeys[] = {platform::kKdeProxyType, platform::kKdeHttpProxy,
                                platform::kKdeNoProxyFor};
const char* const kGnomeHttpsKeys[] = {platform::kGnomeHttpsHost, platform::kGnomeHttpsPort};
const char* const kKdeHttpsKeys[] = {platform::kKdeHttpsProxy};

// Drops the https keys from what a run that leaves https alone keeps.
template <size_t N>
void KeepHttpsKeys(bool https, const char* const (&keys)[N], platform::DesktopProxyValues* values) {
  if (https) return;
  for (const char* key : keys) values->erase(key);
}

std::string Quoted(const std::string& value) {
  return "\"" + value + "\"";
}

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

// A registration of ours that a crashed run left behind: it names our own
// port (the system may hand the same one out again), or one where nobody
// listens. A live listener on 127.0.0.1 is some proxy of the user's own.
bool IsLeftoverPort(int port, int ownPort) {
  if (port <= 0) return false;
  if (port == ownPort) return true;
  SOCKET s = INVALID_SOCKET;
  if (ConnectWithTimeout(&s, kLoopback, static_cast<uint16_t>(port), kListenProbeMs) != 1) {
    return true;
  }
  platform::CloseSocket(s);
  return false;
}

std::string TrimmedValue(const std::optional<std::string>& value) {
  if (!value) return std::string();
  const size_t start = value->find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return value->substr(start, value->find_last_not_of(" \t") - start + 1);
}

void SaveFile(const std::string& connection, int ownPort, CSavedProxySettings* saved) {
  platform::ConnectionSettings settings;
  if (platform::QueryConnectionSettings(connection, &settings) != 0) return;
  if (IsLeftoverPort(PortAfter(settings.strProxyServer, "http=127.0.0.1:"), ownPort)) {
    settings = platform::ConnectionSettings();  // the direct values
  }
  saved->m_bFile = true;
  saved->m_strConnection = connection;
  saved->m_file = settings;
}

void SaveGnome(int ownPort, CSavedProxySettings* saved) {
  if (!platform::GnomeProxySettingsAvailable()) return;
  platform::DesktopProxyValues values;
  if (platform::ReadGnomeProxy(&values) != 0) return;
  const auto& mode = values[platform::kGnomeMode];
  const auto& host = values[platform::kGnomeHttpHost];
  const auto& port = values[platform::kGnomeHttpPort];
  if (mode == "'manual'" && host == "'127.0.0.1'" && port &&
      IsLeftoverPort(PortAfter(*port, ""), ownPort)) {
    for (const char* key : kGnomeKeys) values[key] = std::nullopt;
    for (const char* key : kGnomeHttpsKeys) values[key] = std::nullopt;
  }
  KeepHttpsKeys(saved->m_bHttps, kGnomeHttpsKeys, &values);
  saved->m_bGnome = true;
  saved->m_gnome = values;
}

void SaveKde(int ownPort, CSavedProxySettings* saved) {
  if (!platform::KdeProxySettingsWanted()) return;
  platform::DesktopProxyValues values;
  if (platform::ReadKdeProxy(&values) != 0) return;
  const std::string http = TrimmedValue(values[platform::kKdeHttpProxy]);
  int port = PortAfter(http, "http://127.0.0.1 ");
  if (port == 0) port = PortAfter(http, "http://127.0.0.1:");
  if (IsLeftoverPort(port, ownPort)) {
    for (const char* key : kKdeKeys) values[key] = std::nullopt;
    for (const char* key : kKdeHttpsKeys) values[key] = std::nullopt;
  }
  KeepHttpsKeys(saved->m_bHttps, kKdeHttpsKeys, &values);
  saved->m_bKde = true;
  saved->m_kde = values;
}

std::string LockPathOf(const std::string& path) {
  return path + ".lock";
}

// Restores and removes the state file when `owner` (0: anyone) owns it.
void RestoreLeftover(const std::string& path, int owner) {
  CSavedProxySettings leftover;
  if (!LoadSavedProxy(path, &leftover)) return;
  if (owner != 0 && leftover.m_nOwnerPid != owner) return;
  // Removed only once everything is back: a failed write keeps the values
  // for the next start.
  if (RestoreSavedProxy(leftover)) platform::RemoveFile(path);
}

}  // namespace

std::string SavedProxyPath() {
  const std::string base = platform::XdgBaseDir("XDG_STATE_HOME", ".local/state");
  return base.empty() ? std::string() : platform::Utf8ToAnsiString(base) + "ombrel/saved-proxy.ini";
}

std::string FormatSavedProxy(const CSavedProxySettings& saved) {
  std::string text = "[" + std::string(kOwnerSection) + "]\nPid=" +
                     std::to_string(saved.m_nOwnerPid) + "\n";
  if (saved.m_bFile) {
    text += "[" + std::string(kFileSection) + "]\nSaved=1\n";
    text += "Connection=" + Quoted(saved.m_strConnection) + "\n";
    text += "ProxyServer=" + Quoted(saved.m_file.strProxyServer) + "\n";
    text += "Flags=" + std::to_string(saved.m_file.nFlags) + "\n";
    text += "ProxyBypass=" + Quoted(saved.m_file.strProxyBypass) + "\n";
  }
  const auto section = [&text, &saved](const char* name,
                                       const platform::DesktopProxyValues& values) {
    text += "[" + std::string(name) + "]\nSaved=1\n";
    if (saved.m_bHttps) text += "Https=1\n";
    for (const auto& [key, value] : values) {
      if (value) text += key + "=" + Quoted(*value) + "\n";
    }
  };
  if (saved.m_bGnome) section(kGnomeSection, saved.m_gnome);
  if (saved.m_bKde) section(kKdeSection, saved.m_kde);
  return text;
}

bool LoadSavedProxy(const std::string& path, CSavedProxySettings* saved) {
  // Values that can't be missing read as this when they are.
  static const std::string kMissing("\n");
  const auto get = [&path](const char* section, const std::string& key) {
    return platform::GetPrivateProfileString(section, key, kMissing, path);
  };
  const std::string pid = get(kOwnerSection, "Pid");
  if (pid == kMissing || pid.empty()) return false;
  CSavedProxySettings read;
  read.m_nOwnerPid = std::atoi(pid.c_str());
  if (get(kFileSection, "Saved") == "1") {
    read.m_bFile = true;
    const std::string connection = get(kFileSection, "Connection");
    read.m_strConnection = connection == kMissing ? std::string() : connection;
    const std::string server = get(kFileSection, "ProxyServer");
    read.m_file.strProxyServer = server == kMissing ? std::string() : server;
    const std::string flags = get(kFileSection, "Flags");
    read.m_file.nFlags = flags == kMissing || flags.empty()
                             ? platform::kProxyTypeDirect
                             : static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 10));
    const std::string bypass = get(kFileSection, "ProxyBypass");
    read.m_file.strProxyBypass = bypass == kMissing ? std::string() : bypass;
  }
  const auto keys = [&get](const char* name, const char* const* keys, size_t count,
                           platform::DesktopProxyValues* values) {
    for (size_t i = 0; i < count; ++i) {
      const std::string value = get(name, keys[i]);
      (*values)[keys[i]] =
          value == kMissing ? std::nullopt : std::optional<std::string>(value);
    }
  };
  // The https keys come back only from a run that saved them: any other run
  // never changed them, and writing "no value" would reset the user's.
  const auto section = [&](const char* name, const char* const* plain, size_t plainCount,
                           const char* const* https, size_t httpsCount,
                           platform::DesktopProxyValues* values) {
    if (get(name, "Saved") != "1") return false;
    keys(name, plain, plainCount, values);
    if (get(name, "Https") == "1") {
      read.m_bHttps = true;
      keys(name, https, httpsCount, values);
    }
    return true;
  };
  read.m_bGnome = section(kGnomeSection, kGnomeKeys, std::size(kGnomeKeys), kGnomeHttpsKeys,
                          std::size(kGnomeHttpsKeys), &read.m_gnome);
  read.m_bKde = section(kKdeSection, kKdeKeys, std::size(kKdeKeys), kKdeHttpsKeys,
                        std::size(kKdeHttpsKeys), &read.m_kde);
  *saved = std::move(read);
  return true;
}

bool RestoreSavedProxy(const CSavedProxySettings& saved) {
  bool ok = true;
  if (saved.m_bFile) {
    const int error = platform::SetConnectionSettings(saved.m_strConnection, saved.m_file);
    if (error != 0) {
      platform::WriteDebugLine("RestoreSavedProxy() - settings file not restored, error " +
                               std::to_string(error));
      ok = false;
    }
  }
  if (saved.m_bGnome) {
    const int error = platform::WriteGnomeProxy(saved.m_gnome);
    // Settings that are gone (the schema was removed) have nothing to restore.
    if (error != 0 && error != ENOENT) {
      platform::WriteDebugLine("RestoreSavedProxy() - GNOME settings not restored, error " +
                               std::to_string(error));
      ok = false;
    }
  }
  if (saved.m_bKde) {
    const int error = platform::WriteKdeProxy(saved.m_kde);
    if (error != 0) {
      platform::WriteDebugLine("RestoreSavedProxy() - kioslaverc not restored, error " +
                               std::to_string(error));
      ok = false;
    }
  }
  return ok;
}

void CDesktopProxyRegistration::Register(const std::string& strConnection, const char* pszHost,
                                         int nPort, bool bHttps) {
  const std::string path = SavedProxyPath();
  m_saved = CSavedProxySettings();
  m_saved.m_nOwnerPid = platform::CurrentProcessId();
  m_saved.m_bHttps = bHttps;
  {
    std::unique_ptr<platform::ScopedFileLock> lock;
    if (!path.empty() && platform::MakeFoldersOf(path)) {
      lock = std::make_unique<platform::ScopedFileLock>(LockPathOf(path));
      // What a crashed run left must be back before the values are read,
      // or its registration would pass for the user's.
      RestoreLeftover(path, /*owner=*/0);
    }
    SaveFile(strConnection, nPort, &m_saved);
    SaveGnome(nPort, &m_saved);
    SaveKde(nPort, &m_saved);
    if (path.empty() || !platform::ReplaceFileAtomically(path, FormatSavedProxy(m_saved))) {
      platform::WriteDebugLine("CDesktopProxyRegistration::Register() - state file " + path +
                               " not written; a crash would leave the settings in place");
    }
  }
  m_bRegistered = true;
  // One guard for the process's whole life: it restores from whatever the
  // state file holds when the proxy ends, so a registration made anew needs
  // no guard of its own.
  if (!m_bGuardStarted) {
    m_bGuardStarted = platform::StartDetachedSelf(
        {kRestoreGuardArgument, std::to_string(platform::CurrentProcessId())});
    if (!m_bGuardStarted) {
      platform::WriteDebugLine("CDesktopProxyRegistration::Register() - the guard did not start");
    }
  }

  WriteRegistration(strConnection, pszHost != nullptr ? pszHost : "", nPort, bHttps,
                    /*httpsOnly=*/false);
}

void CDesktopProxyRegistration::WriteRegistration(const std::string& strConnection,
                                                  const std::string& host, int nPort, bool bHttps,
                                                  bool bHttpsOnly) const {
  if (m_saved.m_bFile) {
    SetConnectionProxy(strConnection.c_str(), host.c_str(), nPort, bHttps);
  }
  if (m_saved.m_bGnome) {
    platform::DesktopProxyValues values;
    if (!bHttpsOnly) {
      values = {{platform::kGnomeHttpHost, "'" + host + "'"},
                {platform::kGnomeHttpPort, std::to_string(nPort)},
                {platform::kGnomeIgnoreHosts, "@as []"},
                {platform::kGnomeMode, "'manual'"}};
    }
    if (bHttps) {
      values[platform::kGnomeHttpsHost] = "'" + host + "'";
      values[platform::kGnomeHttpsPort] = std::to_string(nPort);
    }
    const int error = values.empty() ? 0 : platform::WriteGnomeProxy(values);
    if (error != 0) {
      platform::WriteDebugLine("CDesktopProxyRegistration::WriteRegistration() - GNOME settings not set, "
                               "error " + std::to_string(error));
    }
  }
  if (m_saved.m_bKde) {
    const std::string proxy = "http://" + host + " " + std::to_string(nPort);
    platform::DesktopProxyValues values;
    if (!bHttpsOnly) {
      values = {{platform::kKdeProxyType, "1"},
                {platform::kKdeHttpProxy, proxy},
                {platform::kKdeNoProxyFor, ""}};
    }
    if (bHttps) values[platform::kKdeHttpsProxy] = proxy;
    const int error = values.empty() ? 0 : platform::WriteKdeProxy(values);
    if (error != 0) {
      platform::WriteDebugLine("CDesktopProxyRegistration::WriteRegistration() - kioslaverc not set, "
                               "error " + std::to_string(error));
    }
  }
}

void CDesktopProxyRegistration::SetHttps(const std::string& strConnection, const char* pszHost,
                                         int nPort, bool bHttps) {
  if (!m_bRegistered || m_saved.m_bHttps == bHttps) return;
  const std::string path = SavedProxyPath();
  std::unique_ptr<platform::ScopedFileLock> lock;
  if (!path.empty()) lock = std::make_unique<platform::ScopedFileLock>(LockPathOf(path));
  // The http registration stays as it is throughout: no moment without the
  // proxy. The state file always holds the user's https values while ours
  // may be in place: saved before ours go in, dropped only once theirs are back.
  const auto saveState = [&] {
    if (path.empty() || !platform::ReplaceFileAtomically(path, FormatSavedProxy(m_saved))) {
      platform::WriteDebugLine("CDesktopProxyRegistration::SetHttps() - state file " + path +
                               " not written");
    }
  };
  if (bHttps) {
    // Never written by us so far: the https keys hold the user's values.
    const auto keep = [](const platform::DesktopProxyValues& now, const auto& keys,
                         platform::DesktopProxyValues* saved) {
      for (const char* key : keys) {
        const auto it = now.find(key);
        (*saved)[key] = it == now.end() ? std::nullopt : it->second;
      }
    };
    platform::DesktopProxyValues now;
    if (m_saved.m_bGnome && platform::ReadGnomeProxy(&now) == 0) {
      keep(now, kGnomeHttpsKeys, &m_saved.m_gnome);
    }
    now.clear();
    if (m_saved.m_bKde && platform::ReadKdeProxy(&now) == 0) {
      keep(now, kKdeHttpsKeys, &m_saved.m_kde);
    }
    m_saved.m_bHttps = true;
    saveState();
    WriteRegistration(strConnection, pszHost != nullptr ? pszHost : "", nPort, true,
                      /*httpsOnly=*/true);
    return;
  }
  const auto giveBack = [](const auto& keys, platform::DesktopProxyValues* saved) {
    platform::DesktopProxyValues values;
    for (const char* key : keys) {
      const auto it = saved->find(key);
      values[key] = it == saved->end() ? std::nullopt : it->second;
      saved->erase(key);
    }
    return values;
  };
  if (m_saved.m_bGnome) {
    const int error = platform::WriteGnomeProxy(giveBack(kGnomeHttpsKeys, &m_saved.m_gnome));
    if (error != 0 && error != ENOENT) {
      platform::WriteDebugLine("CDesktopProxyRegistration::SetHttps() - GNOME https keys not "
                               "restored, error " + std::to_string(error));
    }
  }
  if (m_saved.m_bKde) {
    const int error = platform::WriteKdeProxy(giveBack(kKdeHttpsKeys, &m_saved.m_kde));
    if (error != 0) {
      platform::WriteDebugLine("CDesktopProxyRegistration::SetHttps() - kioslaverc https key not "
                               "restored, error " + std::to_string(error));
    }
  }
  if (m_saved.m_bFile) SetConnectionProxy(strConnection.c_str(), pszHost, nPort, false);
  m_saved.m_bHttps = false;
  saveState();
}

void CDesktopProxyRegistration::Restore() {
  if (!m_bRegistered) return;
  m_bRegistered = false;
  const std::string path = SavedProxyPath();
  std::unique_ptr<platform::ScopedFileLock> lock;
  if (!path.empty()) lock = std::make_unique<platform::ScopedFileLock>(LockPathOf(path));
  const bool restored = RestoreSavedProxy(m_saved);
  CSavedProxySettings onDisk;
  // The file goes only when it is ours and all is back; else the next start
  // tries again.
  if (restored && !path.empty() && LoadSavedProxy(path, &onDisk) &&
      onDisk.m_nOwnerPid == m_saved.m_nOwnerPid) {
    platform::RemoveFile(path);
  }
}

int RunRestoreGuard(int nProxyPid) {
  const bool detached = platform::DetachFromStarterAndWaitForItsEnd(nProxyPid);
  // Not detached: the proxy may still run (we were started by someone else);
  // nothing is restored under a living proxy.
  platform::ProcessWatch proxy;
  if (!detached && proxy.Open(nProxyPid) && !proxy.HasEnded()) return 1;
  const std::string path = SavedProxyPath();
  if (path.empty()) return detached ? 0 : 1;
  platform::ScopedFileLock lock(LockPathOf(path));
  RestoreLeftover(path, nProxyPid);
  return detached ? 0 : 1;
}
