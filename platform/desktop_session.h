// What the desktop's proxy settings (gnome_proxy.h, kioslaverc.h) have in
// common: they are read and written as a small set of named keys whose
// values are texts, so that what was there before can be kept and written
// back exactly; and both reach the desktop through its D-Bus session bus
// (GNOME's dconf store, KDE's change signal), which only ever is one the
// desktop started.
//
// Neither function here can fail; each returns what it found.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

// Key name to value; std::nullopt: the key holds no value of the user's.
using DesktopProxyValues = std::map<std::string, std::optional<std::string>>;

// The address of the session bus: DBUS_SESSION_BUS_ADDRESS when it is set,
// else "unix:path=$XDG_RUNTIME_DIR/bus" when that socket exists; empty when
// no bus is known. Nothing here ever starts a bus of its own.
std::string SessionBusAddress();

// True when SessionBusAddress() is not empty.
bool SessionBusKnown();

}  // namespace platform
