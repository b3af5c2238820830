// KDE's proxy settings, group [Proxy Settings] of kioslaverc: read by
// Chromium under KDE and, after a D-Bus signal, by KDE programs. Keys and
// values as desktop_session.h describes them; all paths are ANSI.
//
// Functions returning int give 0, or an errno value with the outputs and the
// file unchanged.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop_session.h"

namespace platform {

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

}  // namespace platform
