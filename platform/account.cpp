#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// One lookup through getpwnam_r or getpwuid_r (`lookup`), growing the
// buffer for a record with long fields; `use` gets the record found. False
// when there is none or the database can't be read.
template <typename Lookup, typename Use>
bool LookUpAccount(Lookup lookup, Use use) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // A record with long fields (a large gecos) needs a larger buffer; one
    // megabyte is more than any sane database holds for one account.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    use(*found);
    return true;
  }
}

}  // namespace

bool IdsOfAccount(const std::string& name, uint32_t* uid, uint32_t* gid) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  return LookUpAccount(
      [&name](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
      },
      [uid, gid](const passwd& found) {
        *uid = static_cast<uint32_t>(found.pw_uid);
        *gid = static_cast<uint32_t>(found.pw_gid);
      });
}

bool UidOfAccount(const std::string& name, uint32_t* uid) {
  uint32_t gid = 0;
  return IdsOfAccount(name, uid, &gid);
}

std::string AccountNameOfUid(uint32_t uid) {
  std::string name;
  LookUpAccount(
      [uid](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, found);
      },
      [&name](const passwd& found) { name = found.pw_name != nullptr ? found.pw_name : ""; });
  return name;
}

uint32_t EffectiveUid() {
  return static_cast<uint32_t>(geteuid());
}

}  // namespace platform
