// Files that a process reads in place rather than parses: a read-only
// mapping that lives as long as its last owner, the identity by which a
// file is told from the one that later takes its name, and a whole-file
// replacement that a reader sees complete or not at all. Paths are ANSI, as
// in platform/fs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What stat tells of a file: which file it is (device, inode), and the
// traces a change of its content leaves (size, modification and status
// change times, in nanoseconds since the epoch). A change of mode or owner,
// a rename and a write all move the status change time, which no program
// can set back.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of `path` (links followed). False, with *identity unchanged,
// when stat fails (no such file, a folder on the way that can't be
// searched).
bool GetFileIdentity(const std::string& path, FileIdentity* identity);

// Now, in nanoseconds since the epoch, on the clock that file times come
// from.
int64_t WallClockNs();

// A whole regular file mapped read-only and private, unmapped when the last
// owner lets it go. The bytes start on a page boundary. The file must not
// shrink while it is mapped: reading a page past its new end ends the
// process with SIGBUS. Files meant to be mapped are therefore only ever
// replaced (ReplaceFileWithPieces), never written in place.
class MappedFile {
 public:
  // `path` mapped; null when it can't be opened, is no regular file, is
  // empty, or can't be mapped.
  static std::shared_ptr<const MappedFile> Map(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  MappedFile(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

  const unsigned char* m_data;
  size_t m_size;
};

// Writes `pieces`, one after the other, into a new file of mode `mode` (the
// umask does not apply) beside `path`, and renames it over `path`: a reader
// opens the old file or the whole new one, and a mapping of the old one
// stays valid. The data is not flushed to the disk: after a crash the file
// may be cut short or hold zeros, so this is for files whose reader checks
// them (a cache with a checksum). False, with errno set and nothing left
// behind (`path` as it was), when it can't be done; the folder must exist.
bool ReplaceFileWithPieces(const std::string& path, const std::vector<std::string_view>& pieces,
                           unsigned mode = 0600);

}  // namespace platform
