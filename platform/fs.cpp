#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/ansi.h"
#include "platform/fd_util.h"

namespace platform {

namespace {

std::string ToSystem(const std::string& ansi) {
  return AnsiToUtf8String(ansi);
}
std::string FromSystem(const std::string& utf8) {
  return Utf8ToAnsiString(utf8);
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ModulePath() {
  // Read once, as the loader would report it: the program file may be
  // replaced or removed while it runs (an update does that), and the path is
  // asked for on every file request.
  static const std::string path = [] {
    char resolved[PATH_MAX];
    if (realpath("/proc/self/exe", resolved) == nullptr) return std::string();
    return FromSystem(resolved);
  }();
  return path;
}

std::string IniPathFor(const std::string& programPath) {
  if (programPath.empty()) return std::string();
  const size_t slash = programPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string ext = ".exe";
  bool isExe = programPath.size() - nameStart > ext.size();
  for (size_t i = 0; isExe && i < ext.size(); ++i) {
    isExe = LowerAscii(programPath[programPath.size() - ext.size() + i]) == ext[i];
  }
  if (isExe) {
    return programPath.substr(0, programPath.size() - 3) + "ini";
  }
  return programPath + ".ini";
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? FromSystem(env) : std::string("/tmp");
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string CreateUniqueFile(const std::string& dir, const std::string& prefix) {
  const std::string start = prefix.substr(0, 3);
  std::string pattern = ToSystem(dir + start) + "XXXXXX";
  Fd fd(mkstemp(pattern.data()));
  if (fd.get() < 0) return std::string();
  // The six characters mkstemp chose are ASCII; the rest is the caller's own
  // ANSI text, so nothing is lost to a second conversion.
  return dir + start + pattern.substr(pattern.size() - 6);
}

bool MakeFoldersOf(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return true;
  const std::string folder = ToSystem(path.substr(0, last));
  // Every prefix that ends before a "/" is a folder to have, the whole folder
  // part last; "a//b" has the empty step between the slashes, which is skipped.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos < folder.size() && folder[pos] != '/') continue;
    if (folder[pos - 1] == '/') continue;
    const std::string step = folder.substr(0, pos);
    if (mkdir(step.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsWorldReadableFile(const std::string& path) {
  struct stat info {};
  return stat(ToSystem(path).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & S_IROTH) != 0;
}

bool IsWritableFolder(const std::string& dir) {
  struct stat info {};
  return stat(ToSystem(dir).c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         access(ToSystem(dir).c_str(), W_OK) == 0;
}

bool PathExists(const std::string& path) {
  return access(ToSystem(path).c_str(), F_OK) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(ToSystem(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(ToSystem(path).c_str(), mode);
  // glibc opens a directory for reading; callers expect a file, and a
  // directory's "size" from seeking to its end is meaningless.
  struct stat info;
  if (file != nullptr && (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode))) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

bool MatchesWildcard(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*") return true;
  // Greedy matching with one back-track point, the last "*" seen: linear in
  // practice and never recursive, whatever the pattern.
  size_t p = 0, n = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ReadDirectory(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>* entries) {
  entries->clear();
  const std::string folder = ToSystem(dir.empty() ? std::string(".") : dir);
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(folder.c_str()), closedir);
  if (!handle) return false;
  while (const dirent* entry = readdir(handle.get())) {
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = FromSystem(raw);
    if (!MatchesWildcard(pattern, name)) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      const std::string full = folder + (folder.back() == '/' ? "" : "/") + raw;
      isDirectory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back(DirEntry{std::move(name), isDirectory});
  }
  return true;
}

bool SetCurrentDir(const std::string& dir) {
  return chdir(ToSystem(dir).c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return rename(ToSystem(from).c_str(), ToSystem(to).c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  return unlink(ToSystem(path).c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  const std::string target = ToSystem(to);
  Fd in(open(ToSystem(from).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  // A copy onto the original itself would empty it before reading it.
  struct stat outSt;
  if (fstat(out.get(), &outSt) != 0 || (outSt.st_dev == st.st_dev && outSt.st_ino == st.st_ino))
    return false;
  if (ftruncate(out.get(), 0) != 0) return false;
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out.get(), buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = ok && fchmod(out.get(), st.st_mode & 07777) == 0;
  ok = out.Close() && ok;
  if (!ok) unlink(target.c_str());
  return ok;
}

bool ReadFileBytes(const std::string& path, std::string* data) {
  Fd in(open(ToSystem(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  std::string read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    read.append(buffer, static_cast<size_t>(n));
  }
  *data = std::move(read);
  return true;
}

namespace {

// Writes `data` with `mode` to a new file beside `target` and gives its
// name, or an empty one (errno kept) when that failed. The data reaches the
// disk before the name is returned, so whatever takes the file's place from
// it leaves the old content or the new one, never an empty file.
std::string WriteTempBeside(const std::string& target, std::string_view data, unsigned mode) {
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
  std::string temp = dir + ".tmpXXXXXX";
  Fd out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return std::string();
  if (WriteAll(out.get(), data.data(), data.size()) && fchmod(out.get(), mode) == 0 &&
      fsync(out.get()) == 0 && out.Close()) {
    return temp;
  }
  const int error = errno;
  unlink(temp.c_str());
  errno = error;
  return std::string();
}

// Gives the written `temp` the name `target`: replacing what is there
// (rename), or, `exclusive`, only when nothing is (link, then the temporary
// name goes). A failure removes `temp` and keeps errno.
bool PutInPlace(const std::string& temp, const std::string& target, bool exclusive) {
  const bool ok =
      (exclusive ? link(temp.c_str(), target.c_str()) : rename(temp.c_str(), target.c_str())) == 0;
  const int error = errno;
  if (!ok || exclusive) unlink(temp.c_str());
  errno = error;
  return ok;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  const std::string target = ToSystem(path);
  struct stat st;
  if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string temp = WriteTempBeside(target, data, mode);
  return !temp.empty() && PutInPlace(temp, target, /*exclusive=*/false);
}

bool MakePrivateFolder(const std::string& dir) {
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!MakeFoldersOf(folder)) return false;
  const std::string target = ToSystem(folder);
  if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFileExclusively(const std::string& path, std::string_view data, unsigned mode) {
  const std::string target = ToSystem(path);
  // link() refuses an existing name, where rename() would replace it: of two
  // programs making the same file at once, exactly one succeeds, and the
  // other's content never shows.
  const std::string temp = WriteTempBeside(target, data, mode);
  return !temp.empty() && PutInPlace(temp, target, /*exclusive=*/true);
}

bool GetFileOwnership(const std::string& path, FileOwnership* ownership) {
  struct stat info {};
  if (lstat(ToSystem(path).c_str(), &info) != 0) return false;
  ownership->uid = static_cast<uint32_t>(info.st_uid);
  ownership->gid = static_cast<uint32_t>(info.st_gid);
  ownership->mode = static_cast<unsigned>(info.st_mode & 07777);
  return true;
}

bool SetFileOwnership(const std::string& path, uint32_t uid, uint32_t gid, int mode) {
  const std::string target = ToSystem(path);
  if (lchown(target.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return false;
  return mode < 0 || chmod(target.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool MakeFolders(const std::string& dir, unsigned mode, std::vector<std::string>* made) {
  std::string folder = ToSystem(dir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos < folder.size() && folder[pos] != '/') continue;
    if (folder[pos - 1] == '/') continue;
    const std::string step = folder.substr(0, pos);
    if (mkdir(step.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir's mode passes the umask; the folder's bits are the caller's.
      chmod(step.c_str(), static_cast<mode_t>(mode));
      made->push_back(FromSystem(step));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveEmptyFolder(const std::string& dir) {
  const std::string target = ToSystem(dir);
  if (rmdir(target.c_str()) == 0) return true;
  return errno == ENOENT;
}

}  // namespace platform
