// The program's own path and whole-file reading and writing, temporary files,
// file names and folder listings. Paths are ANSI and use "/" as separator.
// None of the functions keeps a reference to its arguments; all are safe on
// any thread.
#pragma once

#include <string>
#include <vector>

// Full path of the running program file; empty when it can't be read.
std::string GetModulePath();

// GetModulePath up to and including its last "/"; empty when there is none.
std::string GetModuleDir();

// The same cut for any path: up to and including the last "/", else empty.
std::string GetDirOfPath(const std::string& path);

// The settings file beside a program file: "x.exe" gives "x.ini", any other
// name gets ".ini" appended ("tarnwick" gives "tarnwick.ini").
std::string GetIniPathFor(const std::string& programPath);

// True when `path` names an existing file or folder.
bool FileExists(const std::string& path);

// Reads the whole file, opened with the C file `mode` (callers use "rb"),
// into *data: as many bytes as its size when opened, fewer when it shrinks
// meanwhile. False only when the file can't be opened; *data is then
// unchanged.
bool ReadFileToString(const std::string& path, std::string* data, const char* mode = "rb");

// Writes all of `data` to the file opened with `mode` ("wb" byte for byte,
// "w" text). True only when every byte was written and the file closed
// cleanly; false when it can't be opened.
bool WriteStringToFile(const std::string& path, const std::string& data, const char* mode = "wb");

// Splits the file name of `path` (the part after the last "/") at its last
// ".": *name receives the part before it, *ext the part after it (without
// the "."). A name without "." is all name with an empty extension; a path
// ending in "/" gives two empty results.
void SplitFileName(const std::string& path, std::string* name, std::string* ext);

// Makes a new, unique, empty file in the temporary folder (created when
// missing), its name starting with up to three characters of `prefix`, and
// returns its full path; empty when that fails.
std::string GetTempFilePath(const std::string& prefix);

// Lists folder `dir` (ending in "/") for the names matching `pattern` ("*"
// and "?" wildcards, ASCII case ignored): dir + name goes to *dirs for
// folders and to *files for everything else; "." and ".." are left out.
// Both vectors are cleared first. Returns the number of entries appended
// (0 when the folder can't be read).
int ListDirectory(const std::string& dir, const std::string& pattern,
                  std::vector<std::string>* files, std::vector<std::string>* dirs);
