#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

bool UidOfAccount(const std::string& name, uint32_t* uid) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A record with long fields (a large gecos) needs a larger buffer; one
    // megabyte is more than any sane database holds for one account.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *uid = static_cast<uint32_t>(found->pw_uid);
    return true;
  }
}

uint32_t EffectiveUid() {
  return static_cast<uint32_t>(geteuid());
}

}  // namespace platform
