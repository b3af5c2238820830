#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ansi.h"

namespace platform {

ScopedFileLock::ScopedFileLock(const std::string& path) {
  const std::string file = AnsiToUtf8String(path);
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A folder is locked as it stands: it is never replaced, where a file
  // written by rename would be.
  if (fd < 0 && errno == EISDIR) fd = open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return;
  }
  m_hFile = fd;
}

ScopedFileLock::~ScopedFileLock() {
  if (m_hFile >= 0) close(m_hFile);
}

}  // namespace platform
