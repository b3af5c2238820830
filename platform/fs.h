// Files and folders for the layers above. Every path given in and every path
// handed back is ANSI (see platform/ansi.h); the layer converts to UTF-8 for
// the system. The separator is "/". A function that can fail returns true on
// success (a path: empty, a FILE*: null on failure) and says what its outputs
// hold after a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Full path of the running program file (/proc/self/exe, resolved), in ANSI.
// Empty when it can't be read.
std::string ModulePath();

// The settings file of a program file: a name ending in ".exe" (any ASCII
// case) gets "ini" in place of "exe", any other name gets ".ini" appended.
// Empty for an empty path.
std::string IniPathFor(const std::string& programPath);

// The folder for temporary files, ending in "/": $TMPDIR when set and not
// empty, else /tmp.
std::string TempDirectory();

// Creates a new, empty file with a unique name in `dir` (ending in "/"),
// the name starting with up to three characters of `prefix`. Returns its
// full path, or empty when no file could be made.
std::string CreateUniqueFile(const std::string& dir, const std::string& prefix);

// Makes every missing folder of the folder part of `path` (everything up to
// the last "/"; a path without "/" has none). True when they all exist then.
bool MakeFoldersOf(const std::string& path);

// True when `path` names anything (file, folder, ...) that exists.
bool PathExists(const std::string& path);
// True when `path` (links followed) is a folder.
bool IsFolder(const std::string& path);

// True when `path` (links followed) is a regular file whose own mode lets
// every account read it (o+r): what may be served to any local client.
bool IsWorldReadableFile(const std::string& path);

// True when `dir` is a folder that this process may create files in.
bool IsWritableFolder(const std::string& dir);

// std::fopen with an ANSI path. Null when it fails.
std::FILE* OpenFile(const std::string& path, const char* mode);

struct DirEntry {
  std::string name;  // ANSI, without folder
  bool isDirectory;
};

// The entries of folder `dir` whose names match `pattern` ("*" any run of
// characters, "?" one character, everything else itself without regard to
// ASCII case; "*.*" matches every name), in the order the system gives them,
// "." and ".." left out. False, with `entries` empty, when the folder can't
// be read.
bool ReadDirectory(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>* entries);

// Pattern matching as ReadDirectory uses it.
bool MatchesWildcard(const std::string& pattern, const std::string& name);

// Makes `dir` the process's current directory; false when it can't be.
bool SetCurrentDir(const std::string& dir);

// Renames `from` to `to`, replacing a file `to`.
bool RenameFile(const std::string& from, const std::string& to);

// Removes the file `path`.
bool RemoveFile(const std::string& path);

// Copies the file `from` to `to`, replacing its content when it exists, and
// gives the copy the permission bits of the original (so a program stays
// executable). On failure a partly written copy is removed.
bool CopyFile(const std::string& from, const std::string& to);

// The whole content of the file `path` into *data. False, with *data
// unchanged, when it can't be read.
bool ReadFileBytes(const std::string& path, std::string* data);

// Replaces the content of `path` with `data`: written to a temporary file in
// the same folder, flushed to the disk and renamed over `path`, so a reader
// (or a crash) sees the old file or the new one, never a mix. The file keeps
// its permission bits; a new one gets `mode`. False, with errno set and the
// file untouched, when it can't be done (the folder must exist).
bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0600);

// Makes the folder `dir` (ending in "/" or not) with mode 0700, readable
// by its owner only, and its missing parents as MakeFoldersOf does. A folder
// that is already there keeps its mode. True when `dir` is a folder then.
bool MakePrivateFolder(const std::string& dir);

// Creates the file `path` holding `data` (any bytes) with permission bits
// `mode`, whatever the umask, only when no file of that name exists: written
// to a temporary file of mode 0600 in the same folder, flushed to the disk
// and linked in under its name, so no one ever reads a partial file or one
// with looser bits than `mode` (what key files need from their first byte
// on). False when it can't be done (the folder must exist), nothing left
// behind; errno is EEXIST when `path` was already there, which is then left
// as it was.
bool CreateFileExclusively(const std::string& path, std::string_view data, unsigned mode = 0600);

// Who owns `path` (links not followed) and its permission bits (mode &
// 07777).
struct FileOwnership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned mode = 0;
};

// The ownership of `path`; false, with *ownership unchanged, when it can't
// be read (no such path).
bool GetFileOwnership(const std::string& path, FileOwnership* ownership);

// Gives `path` (links not followed) to `uid` and `gid`, and when `mode` is
// not negative sets its permission bits to it. False when a step fails;
// the steps before it stay done.
bool SetFileOwnership(const std::string& path, uint32_t uid, uint32_t gid, int mode = -1);

// Makes the folder `dir` and its missing parents with permission bits
// `mode` (whatever the umask), adding each folder made to *made, outermost
// first. True when `dir` is a folder then; on failure the folders made
// stay, listed in *made.
bool MakeFolders(const std::string& dir, unsigned mode, std::vector<std::string>* made);

// Removes the folder `dir` when it is empty; true when it is gone then.
bool RemoveEmptyFolder(const std::string& dir);

}  // namespace platform
