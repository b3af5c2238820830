// The machine's accounts, as the system service needs them: which uid a
// user name belongs to, and which account the process runs as.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The uid of the account called `name` in the system's user database
// (/etc/passwd, or whatever NSS is set up to ask). False, with *uid
// unchanged, when there is no such account or the database can't be read.
bool UidOfAccount(const std::string& name, uint32_t* uid);

// The uid and the primary group of the account called `name`; false, with
// both unchanged, as for UidOfAccount.
bool IdsOfAccount(const std::string& name, uint32_t* uid, uint32_t* gid);

// The name of the account whose uid is `uid`; empty when the user database
// has none (a bare uid) or can't be read.
std::string AccountNameOfUid(uint32_t uid);

// The process's effective uid: the account whose rights it has.
uint32_t EffectiveUid();

}  // namespace platform
