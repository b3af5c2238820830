/*
 * Writes the protect record as lines of text and reads it back. FormatProtectState writes the
 * header, one "accounts" line, one "file" line of eight fields per saved file and one "folder"
 * line per made folder. Every text field is "b:" plus base64, so spaces, tabs, newlines or NUL
 * bytes in a path or a file's content never split a line. ParseProtectState checks every field
 * strictly into a local record and replaces *state only when every line reads.
 */
#include "app/protect_state.h"

#include <cstdio>
#include <sstream>

#include "support/base64.h"

namespace {

constexpr char kHeader[] = "ombrel-protect-state 1";
// Each text field is "b:" and the base64 of its bytes, so that an empty text
// is still a field.
constexpr char kTextPrefix[] = "b:";

std::string Text(const std::string& bytes) {
  return kTextPrefix + CBase64().EncodeBytes(bytes);
}

// The bytes of a text field; false for anything FormatProtectState does not
// write (CBase64::Decode would take it).
bool ReadText(const std::string& field, std::string* bytes) {
  // A field shorter than two bytes compares unequal here and is refused.
  if (field.compare(0, 2, kTextPrefix) != 0) return false;
  const std::string encoded = field.substr(2);
  // Base64 comes in groups of four characters: "b:L2E" is refused.
  if (encoded.size() % 4 != 0) return false;
  CBase64 base64;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A '=' counts as padding only in the last two places, and in the next-to-last only when the
    // last is '=' too: "L2E=" and "YQ==" pass this test.
    const bool pad = encoded[i] == '=' && i + 2 >= encoded.size() &&
                     (i + 1 == encoded.size() || encoded[i + 1] == '=');
    if (!pad && base64.IndexOf(encoded[i]) < 0) return false;
  }
  *bytes = base64.Decode(encoded);
  return true;
}

bool ReadNumber(const std::string& field, int base, unsigned long max, unsigned long* value) {
  // Digits alone are let through to stoul, so a sign, a blank or "0x" never reaches it; in base 8
  // a "9" is refused, so a mode "9" fails.
  if (field.empty() || field.size() > 12) return false;
  for (char c : field) {
    if (c < '0' || c > (base == 8 ? '7' : '9')) return false;
  }
  *value = std::stoul(field, nullptr, base);
  return *value <= max;
}

bool ReadFlag(const std::string& field, bool* value) {
  if (field != "0" && field != "1") return false;
  *value = field == "1";
  return true;
}

}  // namespace

// Linear and returns the first match; the pointer is into m_vecFiles and goes stale when that
// vector grows.
CSavedFile* CProtectState::Find(const std::string& path) {
  for (CSavedFile& file : m_vecFiles) {
    if (file.m_strPath == path) return &file;
  }
  return nullptr;
}

std::string FormatProtectState(const CProtectState& state) {
  std::ostringstream out;
  out << kHeader << "\n";
  out << "accounts " << Text(state.m_strOriginalAccounts) << "\n";
  for (const CSavedFile& file : state.m_vecFiles) {
    char mode[8];
    // Only the permission bits, in octal without a leading 0: 0640 becomes "640", which ReadNumber
    // reads back in base 8.
    std::snprintf(mode, sizeof(mode), "%o", file.m_owner.mode & 07777);
    out << "file " << Text(file.m_strPath) << ' ' << (file.m_bExisted ? 1 : 0) << ' '
        << file.m_owner.uid << ' ' << file.m_owner.gid << ' ' << mode << ' '
        << Text(file.m_strOriginal) << ' ' << (file.m_bWritten ? 1 : 0) << ' '
        << Text(file.m_strWritten) << "\n";
  }
  for (const std::string& folder : state.m_vecMadeFolders) {
    out << "folder " << Text(folder) << "\n";
  }
  return out.str();
}

bool ParseProtectState(const std::string& text, CProtectState* state, std::string* error) {
  CProtectState read;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) {
    *error = "not a record of tarnwick --protect";
    return false;
  }
  for (int number = 2; std::getline(lines, line); ++number) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    // Base64 holds no blanks, so each kind of line has a fixed field count: 2, or 9 for a file.
    for (std::string word; words >> word;) fields.push_back(word);
    const auto bad = [&] {
      *error = "line " + std::to_string(number) + " can't be read";
      return false;
    };
    // A blank line is refused; the newline ending the last line yields no extra line.
    if (fields.empty()) return bad();
    if (fields[0] == "accounts" && fields.size() == 2) {
      if (!ReadText(fields[1], &read.m_strOriginalAccounts)) return bad();
    } else if (fields[0] == "folder" && fields.size() == 2) {
      std::string folder;
      // A folder or path that decodes to nothing is refused, as "folder b:" would be.
      if (!ReadText(fields[1], &folder) || folder.empty()) return bad();
      read.m_vecMadeFolders.push_back(folder);
    } else if (fields[0] == "file" && fields.size() == 9) {
      CSavedFile file;
      unsigned long uid = 0, gid = 0, mode = 0;
      if (!ReadText(fields[1], &file.m_strPath) || file.m_strPath.empty() ||
          !ReadFlag(fields[2], &file.m_bExisted) || !ReadNumber(fields[3], 10, 0xffffffffu, &uid) ||
          !ReadNumber(fields[4], 10, 0xffffffffu, &gid) || !ReadNumber(fields[5], 8, 07777, &mode) ||
          !ReadText(fields[6], &file.m_strOriginal) || !ReadFlag(fields[7], &file.m_bWritten) ||
          !ReadText(fields[8], &file.m_strWritten)) {
        return bad();
      }
      // ReadNumber capped uid and gid at 0xffffffff, so these casts lose nothing.
      file.m_owner.uid = static_cast<uint32_t>(uid);
      file.m_owner.gid = static_cast<uint32_t>(gid);
      file.m_owner.mode = static_cast<unsigned>(mode);
      read.m_vecFiles.push_back(std::move(file));
    } else {
      return bad();
    }
  }
  *state = std::move(read);
  return true;
}
