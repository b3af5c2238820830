// The places whose proxy setting the desktop's programs follow, as the rows
// of one table that the registration (desktop_proxy_registration.h) works
// through alike: the settings file, GNOME's settings, KDE's kioslaverc. Each
// row shows its place as a small set of named values (platform's
// DesktopProxyValues: texts, std::nullopt for a key without a value of the
// user's), so that what was there before can be saved to the state file and
// written back exactly. A new place is one more row.
//
// Functions returning int give 0, or an errno value with their outputs
// unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_session.h"

// The rows' names, which are also their sections in the state file.
inline constexpr char kFilePlace[] = "File";
inline constexpr char kGnomePlace[] = "GNOME";
inline constexpr char kKdePlace[] = "KDE";

// The settings file's values: the connection whose section they are (empty:
// the LAN settings) and its three keys, "Flags" in decimal.
inline constexpr char kFileConnection[] = "Connection";
inline constexpr char kFileProxyServer[] = "ProxyServer";
inline constexpr char kFileFlags[] = "Flags";
inline constexpr char kFileProxyBypass[] = "ProxyBypass";

// One key of a place, as the state file holds it.
struct CProxyKey {
  const char* pszName;
  // Saved, changed and given back only by a run that registers for https.
  bool bHttps = false;
  // Its value stands in double quotes in the state file (a number does not).
  bool bQuoted = true;
};

class CProxyBackend {
 public:
  virtual ~CProxyBackend() = default;

  // The place's name: "File", "GNOME", "KDE".
  virtual const char* Name() const = 0;
  // True when the place is there and is to be pointed at the proxy here.
  virtual bool Applies() const = 0;
  // Every key the place saves, in the order the state file lists them.
  virtual std::vector<CProxyKey> Keys() const = 0;
  // The values of the place as they are now: every key of Keys().
  virtual int Read(platform::DesktopProxyValues* values) const = 0;
  // Writes the keys that `values` names; std::nullopt gives a key back to
  // "no value of the user's". The place is left as it was on failure, or,
  // where its keys are written one by one, with the valid ones written.
  virtual int Write(const platform::DesktopProxyValues& values) const = 0;
  // True when a write failed with `nError` because the place itself is gone:
  // then there is nothing left there to give back.
  virtual bool IsGone(int nError) const;
  // The values that point the place at `host`:`nPort`, for https too with
  // `bHttps`. With `bHttpsOnly` only the values that name https: the https
  // keys, or everything for a place that names both in one value.
  virtual platform::DesktopProxyValues PointAt(const std::string& host, int nPort, bool bHttps,
                                               bool bHttpsOnly) const = 0;
  // The port that `values` name when they point the place at 127.0.0.1; 0
  // when they do not.
  virtual int LoopbackPort(const platform::DesktopProxyValues& values) const = 0;
  // The values of the place when nobody has set it, for the keys a
  // registration changes: what a crashed run's registration counts as.
  // Every key without a value, unless the place has values of its own then.
  virtual platform::DesktopProxyValues Unset() const;

  // The names of the keys a run saves: the http keys, and with `bHttps` the
  // https keys too.
  std::vector<std::string> SavedKeys(bool bHttps) const;
  // The names of the https keys alone; none for a place that names both in
  // one value.
  std::vector<std::string> HttpsKeys() const;
};

using CProxyBackends = std::vector<std::unique_ptr<CProxyBackend>>;

// The table, in the order the state file lists the places: the settings
// file's connection `strConnection` (empty: the LAN settings), GNOME, KDE.
// The connection only decides what Read and PointAt of the settings file
// give; Write takes the connection from the values.
CProxyBackends DesktopProxyBackends(const std::string& strConnection);
