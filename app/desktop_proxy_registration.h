// The proxy made the HTTP proxy of every place the desktop's browsers read
// (the settings file, GNOME's settings, KDE's kioslaverc), and everything it
// changed given back as it was at every end: the orderly end restores from
// memory; a crash or SIGKILL is repaired within moments by a guard process
// that restores from the state file, and, should the guard be gone too, by
// the next start.
//
// The state file, $XDG_STATE_HOME/ombrel/saved-proxy.ini
// (~/.local/state/... when the variable is unset), holds one section per
// place that was changed, with the values as they were; a key that had no
// value is not written. Values stand in double quotes (Flags, a number,
// does not), so blanks and quotes of their own come back unchanged:
//   [Owner]  Pid=<the proxy's pid>
//   [File]   Saved=1, Connection, ProxyServer, Flags, ProxyBypass
//   [GNOME]  Saved=1, mode, ignore-hosts, http.host, http.port
//            and, with Https=1, https.host, https.port
//   [KDE]    Saved=1, ProxyType, httpProxy, NoProxyFor
//            and, with Https=1, httpsProxy
// The https keys are saved, changed and given back only by a run that
// registers for https too; any other run leaves them alone.
// The file and its lock file sit beside each other; whoever restores from it
// (a start, the orderly end, the guard) holds the lock. The places are the
// rows of proxy_backends.h; each of the steps above goes through all of them
// alike.
//
// The functions returning bool give true on success; RunRestoreGuard gives
// the guard's exit status.
#pragma once

#include <map>
#include <string>

#include "platform/desktop_session.h"

// The argument that starts the program as the guard of the proxy whose pid
// follows; not part of the usage text, as nobody but the proxy starts it.
inline constexpr char kRestoreGuardArgument[] = "--restore-guard";

// The values the proxy changed, as they were before.
struct CSavedProxySettings {
  int m_nOwnerPid = 0;
  // A place's name (proxy_backends.h: "File", "GNOME", "KDE") to its values;
  // a place that is not here was not changed.
  std::map<std::string, platform::DesktopProxyValues> m_places;
  bool m_bHttps = false;  // the places hold their https keys too
};

// The state file's path; empty when neither XDG_STATE_HOME nor HOME is set.
std::string SavedProxyPath();

// The state file's text for `saved`.
std::string FormatSavedProxy(const CSavedProxySettings& saved);
// Reads the state file `path`. False, with *saved unchanged, when there is
// no such file or it holds no owner.
bool LoadSavedProxy(const std::string& path, CSavedProxySettings* saved);

// Writes every saved place back; a place that fails is traced and the
// others still written. True when all of them were written.
bool RestoreSavedProxy(const CSavedProxySettings& saved);

class CDesktopProxyRegistration {
 public:
  // Restores what a crashed run left in the state file, saves the values
  // about to change (leftovers of a crashed run, which name 127.0.0.1 with a
  // port where nobody listens, count as no value), starts the guard, and
  // points every place at `pszHost`:`nPort`. `strConnection` names the
  // settings file's connection (empty: the LAN settings). Places that are
  // not there are skipped; one that fails is traced. With `bHttps` the
  // proxy is registered for https as well.
  void Register(const std::string& strConnection, const char* pszHost, int nPort,
                bool bHttps = false);
  // Registers for https too, or no longer (the user's https values back),
  // while the http registration stays in place; nothing when not registered
  // or already so.
  void SetHttps(const std::string& strConnection, const char* pszHost, int nPort, bool bHttps);
  // Gives back what Register changed and removes the state file; nothing
  // when Register did not run. The guard ends by itself with the process;
  // Register may run again after Restore (with the same guard).
  void Restore();

 private:
  bool m_bRegistered = false;
  bool m_bGuardStarted = false;
  CSavedProxySettings m_saved;
};

// The guard's whole life: waits for the end of the proxy `nProxyPid`, then
// restores from the state file when that proxy still owns it (it did not end
// in order). The exit status: 0, or 1 when it was not started by that proxy.
int RunRestoreGuard(int nProxyPid);
