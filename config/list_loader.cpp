// List files: one entry per line, lines ending in CR LF, LF or CR, blanks and
// tabs trimmed, empty lines skipped, no comment syntax. Plain files hold the
// entries; encoded files hold the Base64 of each entry's UTF-8 text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/filter_lists.h"
#include "config/host_key.h"
#include "config/list_image.h"
#include "config/proxy_config.h"
#include "config/url_key.h"
#include "platform/ansi.h"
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

// Reads a list file's bytes; false when the file is missing or can't be
// opened.
bool ReadListBytes(const std::string& path, std::string* bytes) {
  return FileExists(path) && ReadFileToString(path, bytes, "rb");
}

// The text of a file's bytes: UTF-8 after a byte-order mark converted to the
// ANSI code page, anything else as it stands. False, *text untouched, when
// there are fewer than 3 bytes.
bool ListText(std::string bytes, std::string* text) {
  if (bytes.size() < 3) return false;
  if (bytes.compare(0, 3, kBom) == 0) {
    *text = Utf8ToAnsi(bytes.substr(3));
  } else {
    *text = std::move(bytes);
  }
  return true;
}

// Reads a list file's text; false (list untouched) when the file is missing,
// unreadable or shorter than 3 bytes.
bool ReadListText(const std::string& path, std::string* text) {
  std::string bytes;
  return ReadListBytes(path, &bytes) && ListText(std::move(bytes), text);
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

// The entries of a plain list file's text, in their form.
CFilterList PlainList(const std::string& text, EListKeys keys) {
  return CFilterList(ListEntries(ListLines(text), keys));
}

// The entries of an encoded list file's text, in their form.
CFilterList EncodedList(const std::string& text, EListKeys keys) {
  CBase64 base64;
  std::vector<std::string> entries;
  for (const std::string& line : ListLines(text)) {
    // A line of the wrong length decodes to nothing; the entry ends at the
    // first zero byte of what it decodes to.
    const std::string decoded = base64.Decode(line);
    std::string entry = Utf8ToAnsi(std::string(decoded.c_str()));
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return CFilterList(ListEntries(std::move(entries), keys));
}

// Stamps and reads one list file: its entries into *list and true when it
// was read and long enough, as the loaders read it; *list untouched and
// false otherwise.
bool LoadStamped(const std::string& path, bool encoded, EListKeys keys, CListFileStamp* stamp,
                 CFilterList* list) {
  *stamp = StampListFile(path);
  std::string bytes;
  if (!ReadListBytes(path, &bytes)) return false;
  stamp->textHash = FilterListHash(bytes);
  std::string text;
  if (!ListText(std::move(bytes), &text)) return false;
  *list = encoded ? EncodedList(text, keys) : PlainList(text, keys);
  return true;
}

}  // namespace

CSourcedList LoadSourcedList(const std::string& plainPath, const std::string& extraPath,
                             EListKeys keys) {
  CSourcedList sourced;
  sourced.keys = keys;
  sourced.plainLoaded = LoadStamped(plainPath, false, keys, &sourced.plain, &sourced.entries);
  CFilterList extra;
  LoadStamped(extraPath, true, keys, &sourced.extra, &extra);
  MergeList(sourced.entries, extra);
  return sourced;
}

uint64_t ListFileTextHash(const std::string& path) {
  std::string bytes;
  return ReadListBytes(path, &bytes) ? FilterListHash(bytes) : 0;
}

uint64_t ListFormFingerprint() {
  // UTF-8 here, read through the code page as a list file is: the euro sign
  // and the CJK names have other bytes, or none, in each code page; the
  // German sharp s and the dots of other scripts tell IDNA mappings apart;
  // the addresses and URLs go through the rules of the forms.
  static const uint64_t fingerprint = [] {
    const char* const probes[] = {
        "Example.COM.",
        "m\xC3\xBCnchen.example",
        "fa\xC3\x9F.de",
        "\xE4\xB8\xAD\xE6\x96\x87.\xE4\xB8\xAD\xE5\x9B\xBD",
        "\xE4\xBE\x8B\xE3\x81\x88\xE3\x80\x82\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
        "\xED\x95\x9C\xEA\xB5\xAD.kr",
        "\xE2\x82\xAC.example",
        "\xE2\x84\x80.example",
        "\xEF\xBD\xA1x\xEF\xBC\x8Ey",
        "0x7f.1",
        "2130706433",
        "::FFFF:7f00:1",
        "[::1]",
        "HTTP://Black.Example:80//x/./y?q=%41#top",
        "https://\xE4\xB8\xAD.example:443/\xE9\xA1\xB5?\xE4\xB8\xAD=1",
        "%66orbidden/../a",
        "example.com//a/./b",
    };
    std::string forms = platform::AnsiCodePage();
    forms += '\0';
    for (const EListKeys keys : {ELK_TEXT, ELK_HOST, ELK_URL}) {
      for (const char* probe : probes) {
        forms += ListEntry(Utf8ToAnsi(probe), keys);
        forms += '\0';
      }
    }
    return FilterListHash(forms);
  }();
  return fingerprint;
}

int ReadTextFile(const std::string& path, std::string* text) {
  std::string bytes;
  return ReadFileToString(path, &bytes, "rb") && ListText(std::move(bytes), text) ? 1 : 0;
}

int CProxyConfig::LoadList(const std::string& path, CFilterList& list, EListKeys keys) {
  std::string text;
  if (!ReadListText(path, &text)) return 0;
  list = PlainList(text, keys);
  return 1;
}

int CProxyConfig::LoadEncodedList(const std::string& path, CFilterList& list, EListKeys keys) {
  std::string text;
  if (!ReadListText(path, &text)) return 0;
  list = EncodedList(text, keys);
  return 1;
}
