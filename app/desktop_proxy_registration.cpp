#include "app/desktop_proxy_registration.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "app/proxy_backends.h"
#include "platform/ansi.h"
#include "platform/debug.h"
#include "platform/exit_guard.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "platform/xdg.h"
#include "support/socket_util.h"

namespace {

constexpr char kOwnerSection[] = "Owner";
constexpr char kLoopback[] = "127.0.0.1";
// Long enough for a loopback connect to a live listener on a busy machine;
// a port where nobody listens is refused at once.
constexpr uint32_t kListenProbeMs = 500;

std::string Quoted(const std::string& value) {
  return "\"" + value + "\"";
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

// `keys` of `from`, each std::nullopt where `from` does not name it.
platform::DesktopProxyValues ValuesOf(const std::vector<std::string>& keys,
                                      const platform::DesktopProxyValues& from) {
  platform::DesktopProxyValues values;
  for (const std::string& key : keys) {
    const auto found = from.find(key);
    values[key] = found == from.end() ? std::nullopt : found->second;
  }
  return values;
}

// Saves the values of every place that is there, as they are before the
// registration: with the https keys only for a run that registers for https.
void SavePlaces(const CProxyBackends& backends, int ownPort, CSavedProxySettings* saved) {
  for (const auto& backend : backends) {
    if (!backend->Applies()) continue;
    platform::DesktopProxyValues values;
    if (backend->Read(&values) != 0) continue;
    if (IsLeftoverPort(backend->LoopbackPort(values), ownPort)) {
      for (const auto& [key, value] : backend->Unset()) values[key] = value;
    }
    if (!saved->m_bHttps) {
      for (const std::string& key : backend->HttpsKeys()) values.erase(key);
    }
    saved->m_places[backend->Name()] = std::move(values);
  }
}

// Points the saved places at host:port: everything, or with `httpsOnly`
// only what names https. A place that fails is traced.
void PointPlacesAt(const CProxyBackends& backends, const CSavedProxySettings& saved,
                   const std::string& host, int port, bool https, bool httpsOnly) {
  for (const auto& backend : backends) {
    if (saved.m_places.count(backend->Name()) == 0) continue;
    const platform::DesktopProxyValues values = backend->PointAt(host, port, https, httpsOnly);
    const int error = values.empty() ? 0 : backend->Write(values);
    if (error != 0) {
      platform::WriteDebugLine(std::string("CDesktopProxyRegistration - ") + backend->Name() +
                               " not set, error " + std::to_string(error));
    }
  }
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
  const std::string dir = platform::OmbrelStateDir();
  return dir.empty() ? std::string() : platform::Utf8ToAnsiString(dir) + "saved-proxy.ini";
}

// The places' names and keys do not depend on the connection: the table of
// the LAN settings serves every state file.
std::string FormatSavedProxy(const CSavedProxySettings& saved) {
  std::string text = "[" + std::string(kOwnerSection) + "]\nPid=" +
                     std::to_string(saved.m_nOwnerPid) + "\n";
  for (const auto& backend : DesktopProxyBackends(std::string())) {
    const auto place = saved.m_places.find(backend->Name());
    if (place == saved.m_places.end()) continue;
    text += "[" + std::string(backend->Name()) + "]\nSaved=1\n";
    if (saved.m_bHttps && !backend->HttpsKeys().empty()) text += "Https=1\n";
    for (const CProxyKey& key : backend->Keys()) {
      const auto value = place->second.find(key.pszName);
      if (value == place->second.end() || !value->second) continue;
      text += std::string(key.pszName) + "=" +
              (key.bQuoted ? Quoted(*value->second) : *value->second) + "\n";
    }
  }
  return text;
}

bool LoadSavedProxy(const std::string& path, CSavedProxySettings* saved) {
  // Values that can't be missing read as this when they are.
  static const std::string kMissing("\n");
  const auto get = [&path](const std::string& section, const std::string& key) {
    return platform::GetPrivateProfileString(section, key, kMissing, path);
  };
  const std::string pid = get(kOwnerSection, "Pid");
  if (pid == kMissing || pid.empty()) return false;
  CSavedProxySettings read;
  read.m_nOwnerPid = std::atoi(pid.c_str());
  for (const auto& backend : DesktopProxyBackends(std::string())) {
    const std::string name = backend->Name();
    if (get(name, "Saved") != "1") continue;
    // The https keys come back only from a run that saved them: any other run
    // never changed them, and writing "no value" would reset the user's.
    const bool https = !backend->HttpsKeys().empty() && get(name, "Https") == "1";
    read.m_bHttps = read.m_bHttps || https;
    platform::DesktopProxyValues& values = read.m_places[name];
    for (const std::string& key : backend->SavedKeys(https)) {
      const std::string value = get(name, key);
      values[key] = value == kMissing ? std::nullopt : std::optional<std::string>(value);
    }
  }
  *saved = std::move(read);
  return true;
}

bool RestoreSavedProxy(const CSavedProxySettings& saved) {
  bool ok = true;
  for (const auto& backend : DesktopProxyBackends(std::string())) {
    const auto place = saved.m_places.find(backend->Name());
    if (place == saved.m_places.end()) continue;
    const int error = backend->Write(place->second);
    if (error != 0 && !backend->IsGone(error)) {
      platform::WriteDebugLine(std::string("RestoreSavedProxy() - ") + backend->Name() +
                               " not restored, error " + std::to_string(error));
      ok = false;
    }
  }
  return ok;
}

void CDesktopProxyRegistration::Register(const std::string& strConnection, const char* pszHost,
                                         int nPort, bool bHttps) {
  const std::string path = SavedProxyPath();
  const CProxyBackends backends = DesktopProxyBackends(strConnection);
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
    SavePlaces(backends, nPort, &m_saved);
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

  PointPlacesAt(backends, m_saved, pszHost != nullptr ? pszHost : "", nPort, bHttps,
                /*httpsOnly=*/false);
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
  const CProxyBackends backends = DesktopProxyBackends(strConnection);
  const std::string host = pszHost != nullptr ? pszHost : "";
  if (bHttps) {
    // Never written by us so far: the https keys hold the user's values.
    for (const auto& backend : backends) {
      const auto place = m_saved.m_places.find(backend->Name());
      const std::vector<std::string> https = backend->HttpsKeys();
      platform::DesktopProxyValues now;
      if (place == m_saved.m_places.end() || https.empty() || backend->Read(&now) != 0) continue;
      for (const auto& [key, value] : ValuesOf(https, now)) place->second[key] = value;
    }
    m_saved.m_bHttps = true;
    saveState();
    PointPlacesAt(backends, m_saved, host, nPort, /*https=*/true, /*httpsOnly=*/true);
    return;
  }
  for (const auto& backend : backends) {
    const auto place = m_saved.m_places.find(backend->Name());
    if (place == m_saved.m_places.end()) continue;
    // The https keys get the user's values back; a place that names both in
    // one value is pointed at http alone.
    platform::DesktopProxyValues values =
        backend->PointAt(host, nPort, /*bHttps=*/false, /*bHttpsOnly=*/true);
    const std::vector<std::string> https = backend->HttpsKeys();
    for (const auto& [key, value] : ValuesOf(https, place->second)) values[key] = value;
    for (const std::string& key : https) place->second.erase(key);
    const int error = values.empty() ? 0 : backend->Write(values);
    if (error != 0 && !backend->IsGone(error)) {
      platform::WriteDebugLine(std::string("CDesktopProxyRegistration::SetHttps() - ") +
                               backend->Name() + " https values not restored, error " +
                               std::to_string(error));
    }
  }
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
