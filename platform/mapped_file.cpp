/*
 * Implements the file identity, clock, mapping and whole-file replacement calls from mapped_file.h
 * on POSIX. Each ANSI path is converted to UTF-8 before it reaches stat, open or mkostemp. Map
 * opens a file, checks it and maps it; the returned object holds only the mapping.
 * ReplaceFileWithPieces writes a temporary file in the target's folder and renames it over the
 * target.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/ansi.h"
#include "platform/fd_util.h"

namespace platform {

namespace {

// Folds a timespec into one signed count: 2 s and 5 ns give 2000000005. This fits in int64 for up
// to about 9.2e9 seconds.
int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// *identity is written only after stat succeeds, so a failure leaves it untouched.
bool GetFileIdentity(const std::string& path, FileIdentity* identity) {
  struct stat info {};
  if (stat(AnsiToUtf8String(path).c_str(), &info) != 0) return false;
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = static_cast<uint64_t>(info.st_ino);
  identity->size = static_cast<uint64_t>(info.st_size);
  identity->modifiedNs = Nanoseconds(info.st_mtim);
  identity->changedNs = Nanoseconds(info.st_ctim);
  return true;
}

int64_t WallClockNs() {
  struct timespec now {};
  // CLOCK_REALTIME is the clock that st_mtim and st_ctim are stamped from, so the result compares
  // directly with them.
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

std::shared_ptr<const MappedFile> MappedFile::Map(const std::string& path) {
  Fd fd(open(AnsiToUtf8String(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat info {};
  // Rejects anything but a non-empty regular file: mmap of zero bytes fails, and a folder or
  // device has no usable size.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return nullptr;
  // On a 32-bit build, a file over 4 GiB can't be described by one size_t span.
  if (static_cast<uint64_t>(info.st_size) > std::numeric_limits<size_t>::max()) return nullptr;
  const auto size = static_cast<size_t>(info.st_size);
  // Whoever maps such a file reads all of it at once (a checksum), so the
  // pages are read in here, in one go, rather than fault by fault.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  // The private constructor makes Map the only way to get one; the destructor unmaps, so the
  // mapping lasts until the last shared_ptr owner lets go.
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const unsigned char*>(data), size));
}

MappedFile::~MappedFile() {
  munmap(const_cast<unsigned char*>(m_data), m_size);
}

bool ReplaceFileWithPieces(const std::string& path, const std::vector<std::string_view>& pieces,
                           unsigned mode) {
  const std::string target = AnsiToUtf8String(path);
  // The temp file goes in the target's own folder so that rename stays on one file system and
  // replaces the target in one step. A bare name uses the current folder: "a/b.bin" gives
  // "a/.tmpXXXXXX", and mkostemp fills in the Xs.
  const size_t slash = target.rfind('/');
  std::string temp =
      (slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1)) + ".tmpXXXXXX";
  Fd out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  // fchmod sets the mode exactly, without the umask, replacing the 0600 that mkostemp created the
  // file with.
  bool ok = fchmod(out.get(), static_cast<mode_t>(mode)) == 0;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    ok = WriteAll(out.get(), pieces[i].data(), pieces[i].size());
  }
  // The close result is checked as well, because a write error can surface only there; rename runs
  // only if every earlier step succeeded.
  ok = ok && out.Close() && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    // unlink may overwrite errno, so the first failure's errno is restored for the caller.
    const int error = errno;
    unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace platform
