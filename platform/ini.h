// Ini files read and written with the rules of the Windows private-profile
// functions, and the application's profile file that the programs' settings
// go through.
//
// The grammar read, line by line (a line ends at LF, a CR right before the LF
// belongs to the line end; the last line may lack a line end):
//   section line: "[" name "]", blanks and tabs around the line and around
//                 the name ignored; anything after the last "]" is ignored
//   comment:      a line whose first non-blank character is ";"
//   key line:     name "=" value, split at the first "="; name and value
//                 trimmed of blanks and tabs; a value wrapped in a matching
//                 pair of double or single quotes loses them
//   anything else, and a key line before the first section, is ignored.
// Section and key names compare without regard to ASCII case (the bytes of a
// double-byte ANSI character compare exactly); the first matching section and
// in it the first matching key count. Names given by callers are trimmed of
// blanks and tabs. Values are ANSI byte strings, passed through unchanged.
//
// No function here fails loudly: a reader gives its default (or an empty
// list) when the file can't be read, a writer returns true on success and
// leaves the file untouched on failure.
//
// Every function here is safe to call from any thread: one process-wide lock
// serialises every read and write of every ini file. All paths are ANSI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value of `key` in `section` of `file`; `defaultValue` when the file
// can't be read or has no such section or key.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& file);

// The names of the section lines of `file`, in file order; a name written
// twice is listed twice. Empty when the file can't be read or has none.
std::vector<std::string> GetPrivateProfileSectionNames(const std::string& file);

// The names of the key lines of `section` of `file` (the first matching
// section, the one the functions here read), in file order; a name written
// twice is listed twice, though only its first line is ever read. Empty when
// the file can't be read or has no such section.
std::vector<std::string> GetPrivateProfileKeyNames(const std::string& section,
                                                   const std::string& file);

// True when `a` and `b` name the same section or key to the functions here.
bool ProfileNamesEqual(std::string_view a, std::string_view b);

// Sets `key` in `section` of `file` to `value`. The first matching key line
// becomes "key=value" (the key as given, trimmed), keeping its line end; a
// missing key is added after the last non-blank line of the section; a missing
// section is added at the end of the file as "[section]" and "key=value"; a
// missing file is created. Every other byte of the file stays as it was; new
// lines end in CR LF. The new content goes to a temporary file beside `file`
// that then replaces it, so the file is always either the old or the new one
// (its permission bits are kept).
// False, with the file untouched, when it can't be read (other than missing)
// or written, when the key is empty or would not read back as a key (it
// contains "=" or starts with "[" or ";"), or when a name or the value holds
// a line feed (which would let a value add lines of its own).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file);

// The application's profile file: the file that GetProfileString and
// WriteProfileString work on. Empty until set.
void SetProfileFile(const std::string& file);
std::string GetProfileFile();

// GetPrivateProfileString and WritePrivateProfileString on the profile file.
// Without a profile file they give `defaultValue` and false.
std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue);
bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value);

}  // namespace platform
