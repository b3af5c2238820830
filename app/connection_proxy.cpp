/*
 * Replaces names with the active dial-up interfaces, returning their count.
 */
#include "app/connection_proxy.h"

#include "platform/dialup.h"

int EnumRasConnectionNames(std::vector<std::string>& names) {
  names = platform::ActiveDialUpInterfaces();
  return static_cast<int>(names.size());
}
