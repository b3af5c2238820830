// GNOME's proxy settings, org.gnome.system.proxy through GSettings: read by
// Chromium under GNOME-family desktops and by Firefox whenever the schema is
// installed. Keys and values as desktop_session.h describes them.
//
// Functions returning int give 0, or an errno value; what their outputs and
// the store hold after a failure is said at each.
#pragma once

#include "platform/desktop_session.h"

namespace platform {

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

}  // namespace platform
