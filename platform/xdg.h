// The user's base folders of the XDG layout.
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

}  // namespace platform
