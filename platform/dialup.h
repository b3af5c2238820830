// Active dial-up connections: the network interfaces whose names begin with
// "ppp" and that are up.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Their names (ANSI) in interface-index order; empty when there are none or
// the interfaces can't be listed.
std::vector<std::string> ActiveDialUpInterfaces();

}  // namespace platform
