// List files: one entry per line, lines ending in CR LF, LF or CR, blanks and
// tabs trimmed, empty lines skipped, no comment syntax. Plain files hold the
// entries; encoded files hold the Base64 of each entry's UTF-8 text.
#include <string>
#include <vector>

#include "config/filter_lists.h"
#include "config/host_key.h"
#include "config/proxy_config.h"
#include "config/url_key.h"
#include "support/base64.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";

// The trimmed, non-empty lines of `text`: every CR and every LF ends a line.
std::vector<std::string> ListLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      size_t first = start;
      size_t last = i;
      while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
      while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
      if (last > first) lines.emplace_back(text, first, last - first);
      start = i + 1;
    }
  }
  return lines;
}

// Reads a list file's text; false (list untouched) when the file is missing,
// unreadable or shorter than 3 bytes.
bool ReadListText(const std::string& path, std::string* text) {
  return FileExists(path) && ReadTextFile(path, text) == 1;
}

// Host and URL entries are compared in the form requests are looked up in,
// converted once here so that a lookup costs no more than before.
std::string ListEntry(const std::string& entry, EListKeys keys) {
  switch (keys) {
    case ELK_HOST:
      return CanonicalHostKey(entry, EHT_ANSI);
    case ELK_URL:
      return CanonicalUrlEntry(entry, EHT_ANSI);
    case ELK_TEXT:
      break;
  }
  return ToLowerAscii(entry);
}

// `entries` in their form, without those whose form is empty (a host "."
// or a URL "#top"): an empty entry would match every request.
std::vector<std::string> ListEntries(std::vector<std::string> entries, EListKeys keys) {
  size_t kept = 0;
  for (std::string& entry : entries) {
    std::string key = ListEntry(entry, keys);
    if (!key.empty()) entries[kept++] = std::move(key);
  }
  entries.resize(kept);
  return entries;
}

}  // namespace

int ReadTextFile(const std::string& path, std::string* text) {
  std::string bytes;
  if (!ReadFileToString(path, &bytes, "rb") || bytes.size() < 3) return 0;
  if (bytes.compare(0, 3, kBom) == 0) {
    *text = Utf8ToAnsi(bytes.substr(3));
  } else {
    *text = std::move(bytes);
  }
  return 1;
}

int CProxyConfig::LoadList(const std::string& path, CFilterList& list, EListKeys keys) {
  std::string text;
  if (!ReadListText(path, &text)) return 0;
  list = CFilterList(ListEntries(ListLines(text), keys));
  return 1;
}

int CProxyConfig::LoadEncodedList(const std::string& path, CFilterList& list, EListKeys keys) {
  std::string text;
  if (!ReadListText(path, &text)) return 0;
  CBase64 base64;
  std::vector<std::string> entries;
  for (const std::string& line : ListLines(text)) {
    // A line of the wrong length decodes to nothing; the entry ends at the
    // first zero byte of what it decodes to.
    const std::string decoded = base64.Decode(line);
    std::string entry = Utf8ToAnsi(std::string(decoded.c_str()));
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  list = CFilterList(ListEntries(std::move(entries), keys));
  return 1;
}
