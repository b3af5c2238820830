// Small helpers on raw file descriptors shared by the platform code. Only
// platform/*.cpp include this header.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace platform {

// Writes all of `data`, going on after interruptions. Uses write() alone, so
// it is also safe inside a signal handler.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes now and reports whether the close succeeded (the last chance to
  // see a failed write on some file systems).
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int m_fd;
};

}  // namespace platform
