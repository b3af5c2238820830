/*
 * Keeps one copy per user and name running by holding a non-blocking exclusive flock on a runtime
 * file for the whole life of the process; any failure other than a lock held elsewhere lets this
 * copy run.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ansi.h"

namespace platform {

std::string RuntimeFilePath(const std::string& name, const std::string& suffix) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string path = Utf8ToAnsiString(dir);
    if (path.back() != '/') path += '/';
    return path + name + suffix;
  }
  return "/tmp/" + name + "-" + std::to_string(getuid()) + suffix;
}

bool AcquireSingleInstance(const std::string& name) {
  const std::string path = AnsiToUtf8String(RuntimeFilePath(name, ".lock"));
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  // EINTR tries again; EWOULDBLOCK means another process holds the lock; any other error lets this
  // copy run.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return !held;
  }
  // The descriptor stays open on purpose: the lock lasts as long as the process.
  return true;
}

}  // namespace platform
