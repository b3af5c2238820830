// Whether the client of a connection is one of the product's own programs:
// the proxy's parent process, or a process whose program file lies in the
// proxy's folder. Only they may loosen the filter; a browser tab, a page's
// image or a script may not.
#pragma once

#include <string>

#include "platform/net.h"

// True when a process holding the other end of `s` (a TCP connection from
// this machine) is `parentPid` (0: none) or runs a program file directly in
// `programDir` (ending in "/"). The proxy's own process never counts: a
// request it forwarded to itself comes from whoever sent it. False when the
// peer can't be found. Looks through /proc: for the few requests that
// loosen the filter only.
bool IsProductProgramClient(platform::SOCKET s, int parentPid, const std::string& programDir);
