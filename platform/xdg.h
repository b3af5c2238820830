// The user's base folders of the XDG layout.
#pragma once

#include <string>

namespace platform {

// The base folder that `variable` names (XDG_CONFIG_HOME, XDG_STATE_HOME, ...)
// when it is set and not empty, else `underHome` (".config", ".local/state")
// in $HOME; ending in "/", in the system's form (UTF-8). Empty when neither
// the variable nor HOME is there.
std::string XdgBaseDir(const char* variable, const char* underHome);

}  // namespace platform
