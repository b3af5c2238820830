// The proxy settings that desktop browsers follow on Linux, beside the
// settings file of internet_settings.h:
//  - GNOME's org.gnome.system.proxy through GSettings (read by Chromium under
//    GNOME-family desktops and by Firefox whenever the schema is installed),
//  - KDE's kioslaverc, group [Proxy Settings] (read by Chromium under KDE and,
//    after a D-Bus signal, by KDE programs).
// Both are read and written as a small set of named keys whose values are
// texts, so that what was there before can be kept and written back exactly;
// a key without a value (std::nullopt) is one the user never set. All paths
// are ANSI.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

// Key name to value; std::nullopt: the key holds no value of the user's.
using DesktopProxyValues = std::map<std::string, std::optional<std::string>>;

// --- GNOME -----------------------------------------------------------------
// Keys, with values in GVariant text form as g_variant_print writes them with
// type annotations ("'manual'", "4321", "@as []"). "http.host" and
// "http.port" are the keys of the child schema org.gnome.system.proxy.http.
inline constexpr char kGnomeMode[] = "mode";
inline constexpr char kGnomeIgnoreHosts[] = "ignore-hosts";
inline constexpr char kGnomeHttpHost[] = "http.host";
inline constexpr char kGnomeHttpPort[] = "http.port";
// The keys of org.gnome.system.proxy.https, for a proxy that takes https too.
inline constexpr char kGnomeHttpsHost[] = "https.host";
inline constexpr char kGnomeHttpsPort[] = "https.port";

// True when the schemas are installed and the settings can be written here.
// A dconf store without a session bus to reach it counts as absent: its
// writes would fail later and only complain on standard error.
bool GnomeProxySettingsAvailable();

// The user values of the six keys. 0, or an errno value (ENOENT when the
// settings are not available) with *values unchanged.
int ReadGnomeProxy(DesktopProxyValues* values);

// Writes the keys that `values` names: a text is parsed as a value of the
// key's type and set, std::nullopt resets the key to its default. The http
// keys change before the mode, so a reader that sees "manual" finds the host
// already there; all writes are flushed to the store before it returns.
// 0, or an errno value: ENOENT when the settings are not available, EINVAL
// for an unknown key or a text that is no valid value of its key (that key is
// left alone, the others are still written), EIO when the store refused.
int WriteGnomeProxy(const DesktopProxyValues& values);

// --- KDE -------------------------------------------------------------------
// Keys of the group [Proxy Settings]; values are the bytes after the "="
// as they stand in the file (blanks included), so writing one back restores
// the line exactly.
inline constexpr char kKdeProxyType[] = "ProxyType";
inline constexpr char kKdeHttpProxy[] = "httpProxy";
inline constexpr char kKdeNoProxyFor[] = "NoProxyFor";
inline constexpr char kKdeHttpsProxy[] = "httpsProxy";

// $XDG_CONFIG_HOME/kioslaverc (~/.config/kioslaverc when the variable is
// unset); empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string KioslavercPath();

// True when KDE's settings are to be written: the desktop is KDE
// (XDG_CURRENT_DESKTOP names it) or the file already exists.
bool KdeProxySettingsWanted();

// The values of the four keys in [Proxy Settings] of the file. A missing
// file holds no values. 0, or an errno value with *values unchanged.
int ReadKdeProxy(DesktopProxyValues* values);

// Writes the keys that `values` names into [Proxy Settings] (std::nullopt
// removes the key's lines), leaving every other line of the file as it was;
// the new content is written to a temporary file that is renamed over the old
// one. Then, when a session bus is there, sends the signal that makes KDE
// programs read their proxy settings again. 0, or an errno value with the file
// untouched.
int WriteKdeProxy(const DesktopProxyValues& values);

// The text of a kioslaverc with `values` applied, by the rules of
// WriteKdeProxy. The grammar read, line by line (LF ends a line; a CR before
// it stays part of the line): "[" group "]" starts a group (the whole
// trimmed line compares, so "[Proxy Settings]" only); a line whose first
// non-blank is "#" is a comment; "key=value" splits at the first "=", the
// key compared exactly after trimming blanks and tabs. A key that is set
// replaces the value of each of its lines in the group (the text up to and
// including "=" kept); a key that has no line is added after the group's last
// key line, and a missing group is added at the end. A value that holds a CR
// or LF is not written (that key stays as it is).
std::string EditKioslavercText(const std::string& text, const DesktopProxyValues& values);

// The value of `key` in [Proxy Settings] of `text` (its last line, as KDE
// reads it), std::nullopt when there is none.
std::optional<std::string> KioslavercValue(const std::string& text, const std::string& key);

// --- Shared ----------------------------------------------------------------
// True when the address of a D-Bus session bus is known:
// DBUS_SESSION_BUS_ADDRESS is set, or $XDG_RUNTIME_DIR/bus exists. Nothing
// here ever starts a bus of its own.
bool SessionBusKnown();

}  // namespace platform
