// An exclusive lock on a file, held for a scope: what keeps two processes of
// the programs from changing one set of files at once. Taking the lock never
// fails the caller; IsLocked tells whether it was had.
#pragma once

#include <string>

namespace platform {

// An exclusive lock on the file `path` (ANSI, created when missing; or an
// existing folder, which is never created), taken
// in the constructor (waiting for another holder) and given up by the
// destructor. Without a lock file to open nothing is locked and IsLocked is
// false; the caller goes on, as a missing folder must not stop the program.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& path);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;
  bool IsLocked() const { return m_hFile >= 0; }

 private:
  int m_hFile = -1;
};

}  // namespace platform
