// The connection of the settings file (platform/internet_settings.h) that
// the proxy is registered in: the first active dial-up connection when there
// is one, else the LAN settings.
#pragma once

#include <string>
#include <vector>

// Replaces `names` by the names of the active dial-up connections, in the
// order the system lists them. Returns how many there are (0 when they can't
// be listed, with `names` empty).
int EnumRasConnectionNames(std::vector<std::string>& names);
