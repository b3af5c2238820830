// One running copy per user: an exclusive lock on a file in the user's runtime
// folder, held until the process ends, in place of a named mutex. Nothing
// here fails: AcquireSingleInstance is true when this copy may run on, and
// RuntimeFilePath always gives a path.
#pragma once

#include <string>

namespace platform {

// The per-user runtime file `name` + `suffix`: $XDG_RUNTIME_DIR/<name><suffix>,
// or /tmp/<name>-<uid><suffix> when the variable is unset or empty. `name` is
// ANSI; the result is ANSI.
std::string RuntimeFilePath(const std::string& name, const std::string& suffix);

// Takes the lock of RuntimeFilePath(name, ".lock") for the rest of the
// process's life (the descriptor is not inherited by started programs).
// False only when another process holds it. When the lock file can't be
// opened at all there is no way to tell, and the result is true, so a
// missing runtime folder never keeps the program from running.
bool AcquireSingleInstance(const std::string& name);

}  // namespace platform
