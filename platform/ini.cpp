#include "platform/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ansi.h"
#include "platform/fs.h"

namespace platform {

namespace {

// Guards every ini read and write and the profile file name. Writes read the
// whole file, change it and replace it; two of them interleaved would lose
// one's change.
std::mutex& IniLock() {
  static std::mutex lock;
  return lock;
}

std::string& ProfileFileName() {
  static std::string name;  // guarded by IniLock()
  return name;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive for single-byte characters only: the trail byte of a
// double-byte character may be an ASCII letter, and folding it would make two
// different characters equal.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  while (i < a.size()) {
    char32_t ignored;
    const size_t length = DecodeAnsiChar(a.data() + i, a.size() - i, &ignored);
    if (length == 1) {
      if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    } else if (a.substr(i, length) != b.substr(i, length)) {
      return false;
    }
    i += length;
  }
  return true;
}

struct Line {
  size_t begin;  // first byte of the content
  size_t end;    // one past the content, before the line end
  size_t next;   // first byte of the next line
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) {
      lines.push_back({begin, text.size(), text.size()});
      break;
    }
    const size_t end = lf > begin && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({begin, end, lf + 1});
    begin = lf + 1;
  }
  return lines;
}

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;
  std::string_view value;
};

ParsedLine ParseLine(std::string_view line) {
  ParsedLine parsed;
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';') return parsed;
  if (trimmed.front() == '[') {
    const size_t close = trimmed.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      parsed.kind = LineKind::kSection;
      parsed.name = Trim(trimmed.substr(1, close - 1));
      return parsed;
    }
    // "[" without "]" is no section; it may still be a key line.
  }
  const size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.name = Trim(trimmed.substr(0, equals));
  if (parsed.name.empty()) return parsed;
  parsed.kind = LineKind::kKey;
  std::string_view value = Trim(trimmed.substr(equals + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  parsed.value = value;
  return parsed;
}

// Where a key sits in a file's lines. `section` is lines.size() when the
// section is missing; `key` is lines.size() when the key is missing from it,
// and then `lastFilled` is the section's last non-blank line (its header when
// it has none).
struct KeyPlace {
  size_t section;
  size_t key;
  size_t lastFilled;
};

KeyPlace FindKey(std::string_view text, const std::vector<Line>& lines, std::string_view section,
                 std::string_view key) {
  const auto lineText = [&](size_t i) {
    return text.substr(lines[i].begin, lines[i].end - lines[i].begin);
  };
  KeyPlace place{lines.size(), lines.size(), lines.size()};
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const ParsedLine parsed = ParseLine(lineText(i));
    if (parsed.kind == LineKind::kSection && NamesEqual(parsed.name, section)) break;
  }
  if (i == lines.size()) return place;
  place.section = i;
  place.lastFilled = i;
  for (++i; i < lines.size(); ++i) {
    const std::string_view content = lineText(i);
    const ParsedLine parsed = ParseLine(content);
    if (parsed.kind == LineKind::kSection) break;
    if (parsed.kind == LineKind::kKey && NamesEqual(parsed.name, key)) {
      place.key = i;
      return place;
    }
    if (!Trim(content).empty()) place.lastFilled = i;
  }
  return place;
}

// Reads the whole file. On failure `missing` tells whether the file (or its
// folder) does not exist, as opposed to existing but being unreadable.
bool ReadWholeFile(const std::string& file, std::string* text, bool* missing) {
  text->clear();
  *missing = false;
  std::FILE* stream = OpenFile(file, "rb");
  if (stream == nullptr) {
    *missing = errno == ENOENT;
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text->append(buffer, n);
  const bool ok = std::ferror(stream) == 0;
  std::fclose(stream);
  return ok;
}

// Replaces the content of `file` by way of a temporary file in the same
// folder, renamed over it only once it is completely written and flushed.
bool ReplaceFile(const std::string& file, const std::string& text) {
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  const std::string temp = CreateUniqueFile(dir, ".in");
  if (temp.empty()) return false;
  std::FILE* stream = OpenFile(temp, "wb");
  bool ok = stream != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    ok = std::fflush(stream) == 0 && ok;
    // The temporary file is made private; the file it replaces keeps its bits.
    struct stat info;
    if (ok && stat(AnsiToUtf8String(file).c_str(), &info) == 0)
      ok = fchmod(fileno(stream), info.st_mode & 07777) == 0;
    ok = ok && fdatasync(fileno(stream)) == 0;
    ok = std::fclose(stream) == 0 && ok;
  }
  ok = ok && RenameFile(temp, file);
  if (!ok) RemoveFile(temp);
  return ok;
}

std::string GetUnlocked(const std::string& section, const std::string& key,
                        const std::string& defaultValue, const std::string& file) {
  const std::string_view wantedKey = Trim(key);
  if (wantedKey.empty()) return defaultValue;
  std::string text;
  bool missing;
  if (!ReadWholeFile(file, &text, &missing)) return defaultValue;
  const std::vector<Line> lines = SplitLines(text);
  const KeyPlace place = FindKey(text, lines, Trim(section), wantedKey);
  if (place.key == lines.size()) return defaultValue;
  const Line& line = lines[place.key];
  return std::string(
      ParseLine(std::string_view(text).substr(line.begin, line.end - line.begin)).value);
}

bool WriteUnlocked(const std::string& section, const std::string& key, const std::string& value,
                   const std::string& file) {
  const std::string_view sectionName = Trim(section);
  const std::string_view keyName = Trim(key);
  if (keyName.empty() || keyName.find('=') != std::string_view::npos || keyName.front() == '[' ||
      keyName.front() == ';')
    return false;
  if (sectionName.find('\n') != std::string_view::npos ||
      keyName.find('\n') != std::string_view::npos || value.find('\n') != std::string::npos)
    return false;

  std::string text;
  bool missing;
  if (!ReadWholeFile(file, &text, &missing) && !missing) return false;
  const std::vector<Line> lines = SplitLines(text);
  const KeyPlace place = FindKey(text, lines, sectionName, keyName);

  std::string keyLine(keyName);
  keyLine += '=';
  keyLine += value;
  std::string result;
  result.reserve(text.size() + keyLine.size() + sectionName.size() + 8);
  if (place.key < lines.size()) {
    const Line& line = lines[place.key];
    result.append(text, 0, line.begin);
    result += keyLine;
    result.append(text, line.end);
  } else if (place.section < lines.size()) {
    const Line& after = lines[place.lastFilled];
    result.append(text, 0, after.next);
    // Only the file's last line can lack a line end.
    if (after.next == text.size() && (text.empty() || text.back() != '\n')) result += "\r\n";
    result += keyLine;
    result += "\r\n";
    result.append(text, after.next);
  } else {
    result = text;
    if (!result.empty() && result.back() != '\n') result += "\r\n";
    result += '[';
    result += sectionName;
    result += "]\r\n";
    result += keyLine;
    result += "\r\n";
  }
  return ReplaceFile(file, result);
}

// The names of the lines of kind `kind` among `lines` [first, last): sections
// anywhere, keys up to the next section line.
std::vector<std::string> LineNames(std::string_view text, const std::vector<Line>& lines,
                                   size_t first, LineKind kind) {
  std::vector<std::string> names;
  for (size_t i = first; i < lines.size(); ++i) {
    const ParsedLine parsed = ParseLine(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (kind == LineKind::kKey && parsed.kind == LineKind::kSection) break;
    if (parsed.kind == kind) names.emplace_back(parsed.name);
  }
  return names;
}

}  // namespace

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& file) {
  std::lock_guard<std::mutex> hold(IniLock());
  std::string text;
  bool missing;
  if (!ReadWholeFile(file, &text, &missing)) return {};
  return LineNames(text, SplitLines(text), 0, LineKind::kSection);
}

std::vector<std::string> GetPrivateProfileKeyNames(const std::string& section,
                                                   const std::string& file) {
  std::lock_guard<std::mutex> hold(IniLock());
  std::string text;
  bool missing;
  if (!ReadWholeFile(file, &text, &missing)) return {};
  const std::vector<Line> lines = SplitLines(text);
  // An empty key name matches no key line, so FindKey stops at the section.
  const KeyPlace place = FindKey(text, lines, Trim(section), std::string_view());
  if (place.section == lines.size()) return {};
  return LineNames(text, lines, place.section + 1, LineKind::kKey);
}

bool ProfileNamesEqual(std::string_view a, std::string_view b) {
  return NamesEqual(Trim(a), Trim(b));
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& file) {
  std::lock_guard<std::mutex> hold(IniLock());
  return GetUnlocked(section, key, defaultValue, file);
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file) {
  std::lock_guard<std::mutex> hold(IniLock());
  return WriteUnlocked(section, key, value, file);
}

void SetProfileFile(const std::string& file) {
  std::lock_guard<std::mutex> hold(IniLock());
  ProfileFileName() = file;
}

std::string GetProfileFile() {
  std::lock_guard<std::mutex> hold(IniLock());
  return ProfileFileName();
}

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue) {
  std::lock_guard<std::mutex> hold(IniLock());
  if (ProfileFileName().empty()) return defaultValue;
  return GetUnlocked(section, key, defaultValue, ProfileFileName());
}

bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value) {
  std::lock_guard<std::mutex> hold(IniLock());
  if (ProfileFileName().empty()) return false;
  return WriteUnlocked(section, key, value, ProfileFileName());
}

}  // namespace platform
