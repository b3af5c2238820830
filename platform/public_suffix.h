// Public suffixes: the names under which anyone may register a name of their
// own ("com", "co.uk", "github.io"), from the list that ships with the
// system, through libpsl.
#pragma once

#include <string>

namespace platform {

// True when `hostKey` (a canonical host: ASCII, A-labels; capitals and one
// final "." are taken as their lower-case, dotless name) is itself a public
// suffix, so that it names no one site but every site below it. The list's
// own rules decide, the private ones ("github.io") included; a name of one
// label is always a suffix, listed ("com") or not ("test", "localhost", an
// unknown top-level domain), as are the empty name and one holding a NUL
// byte. An IP address (dotted IPv4, or holding ":") is none. The list is
// loaded once, on the first call: the system's file when it is newer than
// the list built into libpsl, else the built-in one; without either every
// name counts as a suffix. Thread-safe.
bool IsPublicSuffix(const std::string& hostKey);

}  // namespace platform
