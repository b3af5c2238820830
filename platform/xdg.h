// The user's base folders of the XDG layout, and the system service's
// folders that stand in for them in that mode.
#pragma once

#include <string>

namespace platform {

// The base folder that `variable` names (XDG_CONFIG_HOME, XDG_STATE_HOME, ...)
// when it is set and not empty, else `underHome` (".config", ".local/state")
// in $HOME; ending in "/", in the system's form (UTF-8). Empty when neither
// the variable nor HOME is there.
std::string XdgBaseDir(const char* variable, const char* underHome);

// The product's folders, each ending in "/" and empty when neither its XDG
// variable nor HOME is set; bytes as the environment gives them:
//  - per-user settings, "$XDG_CONFIG_HOME/ombrel/" (~/.config/ombrel/);
//  - the CA of https interception, "ca/" in the settings folder;
//  - state the programs keep for themselves (saved proxy settings, logs),
//    "$XDG_STATE_HOME/ombrel/" (~/.local/state/ombrel/).
std::string OmbrelConfigDir();
std::string OmbrelCaDir();
std::string OmbrelStateDir();

// Files the programs can make again from others and keep only to save the
// work (the compiled list images): "$XDG_CACHE_HOME/ombrel/"
// (~/.cache/ombrel/), ending in "/", empty when neither XDG_CACHE_HOME nor
// HOME is set. Under UseSystemFolders it is SystemStateDir: the service may
// write nowhere else.
std::string OmbrelCacheDir();

// The system service's folders (tarnwick --system), each ending in "/", with
// $OMBREL_ROOT (when set and not empty) put in front, so that tests run the
// service in a tree of their own:
//  - the configuration, "$OMBREL_ROOT/etc/ombrel/";
//  - its state (CA, logs, crash dumps), "$OMBREL_ROOT/var/lib/ombrel/".
std::string SystemConfigDir();
std::string SystemStateDir();

// `absolutePath` (starting with "/") of the machine, with $OMBREL_ROOT put
// in front as for the folders above: every file that the system mode reads
// or writes outside them (/etc/dconf, /etc/xdg, the browsers' policies, the
// CA store) goes through it.
std::string SystemPath(const std::string& absolutePath);

// From this call on, for the rest of the process, OmbrelConfigDir names
// SystemConfigDir, OmbrelStateDir SystemStateDir, and OmbrelCaDir "ca/" in
// the state folder: the service's CA key must lie where only its own
// account can read it, never beside the root-owned configuration. Made for
// the service's start, before any other thread asks for a folder.
void UseSystemFolders();

}  // namespace platform
