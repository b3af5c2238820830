/*
 * Looks up the session bus in two steps: first from the address variable, then from the runtime
 * folder's "bus" socket, which must exist on disk before its address is returned.
 */
#include "platform/desktop_session.h"

#include <cstdlib>

#include "platform/ansi.h"
#include "platform/fs.h"

namespace platform {

namespace {

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string SessionBusAddress() {
  const std::string address = Env("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return std::string();
  const std::string socket = runtime + "/bus";
  return PathExists(Utf8ToAnsiString(socket)) ? "unix:path=" + socket : std::string();
}

bool SessionBusKnown() {
  return !SessionBusAddress().empty();
}

}  // namespace platform
