/*
 * Wraps the platform layer for paths, files, temporary files and folder listings; GetDirOfPath and
 * SplitFileName cut at the last "/" themselves, and file contents go through C stdio streams held
 * by FilePtr, which closes them with fclose.
 */
#include "support/file_util.h"

#include <cstdio>
#include <memory>

#include "platform/fs.h"

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Windows refuses a temporary folder whose path does not fit in MAX_PATH
// (260) with room for the file name; the same limit keeps the results of
// GetTempFilePath usable by code that assumes it.
constexpr size_t kMaxTempDir = 260 - 14;

}  // namespace

std::string GetModulePath() {
  return platform::ModulePath();
}

std::string GetModuleDir() {
  return GetDirOfPath(GetModulePath());
}

std::string GetDirOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The kept slash lets callers append a name directly: "/a/b/c" gives "/a/b/", "/top" gives "/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetIniPathFor(const std::string& programPath) {
  return platform::IniPathFor(programPath);
}

bool FileExists(const std::string& path) {
  return platform::PathExists(path);
}

bool ReadFileToString(const std::string& path, std::string* data, const char* mode) {
  FilePtr file(platform::OpenFile(path, mode), std::fclose);
  if (!file) return false;
  std::string bytes;
  long size = 0;
  // If seeking fails or ftell reports an error, size stays at or below 0 and the result is empty
  // yet still true.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  std::rewind(file.get());
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    // fread may return fewer bytes than the size seen at open, for a file that shrank, and the
    // string is cut to what arrived.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  }
  *data = std::move(bytes);
  return true;
}

bool WriteStringToFile(const std::string& path, const std::string& data, const char* mode) {
  FilePtr file(platform::OpenFile(path, mode), std::fclose);
  if (!file) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), file.get()) == data.size();
  // release hands the stream to this explicit fclose so its result can be checked; the FilePtr
  // then holds nothing and does not close it a second time.
  return std::fclose(file.release()) == 0 && written;
}

void SplitFileName(const std::string& path, std::string* name, std::string* ext) {
  const size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot at position 0, as in ".hidden", leaves an empty name and the rest as extension.
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) {
    *name = fileName;
    ext->clear();
  } else {
    *name = fileName.substr(0, dot);
    *ext = fileName.substr(dot + 1);
  }
}

std::string GetTempFilePath(const std::string& prefix) {
  const std::string dir = platform::TempDirectory();
  // A folder longer than 246 characters gives empty before any folder or file is made.
  if (dir.size() > kMaxTempDir) return std::string();
  platform::MakeFoldersOf(dir);
  return platform::CreateUniqueFile(dir, prefix);
}

int ListDirectory(const std::string& dir, const std::string& pattern,
                  std::vector<std::string>* files, std::vector<std::string>* dirs) {
  files->clear();
  dirs->clear();
  std::vector<platform::DirEntry> entries;
  if (!platform::ReadDirectory(dir, pattern, &entries)) return 0;
  for (const platform::DirEntry& entry : entries) {
    (entry.isDirectory ? dirs : files)->push_back(dir + entry.name);
  }
  return static_cast<int>(entries.size());
}
