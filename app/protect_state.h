// What `tarnwick --protect` has written on the machine, kept so that the
// last `tarnwick --unprotect` puts every file back as it was: for each file
// it writes, whether the file was there before, its bytes, owner and mode
// then, and the bytes written last; and the folders it made. The record lies
// in root's configuration folder, readable by root alone, and goes when the
// last account is unprotected.
//
// Restoring follows one rule per file: a file that still holds what was
// written last gets its old bytes, owner and mode back, or goes when there
// was none; a file that someone changed since is only rid of what was put
// into it (each file's own reverse edit), keeping the other changes.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

struct CSavedFile {
  std::string m_strPath;  // as written ($OMBREL_ROOT in front)
  bool m_bExisted = false;
  std::string m_strOriginal;          // the bytes before, when m_bExisted
  platform::FileOwnership m_owner;    // owner and mode before, when m_bExisted
  bool m_bWritten = false;            // written at least once
  std::string m_strWritten;           // the bytes written last, when m_bWritten
};

struct CProtectState {
  std::vector<CSavedFile> m_vecFiles;
  // Folders made, outermost first: removed again, innermost first, when
  // they are empty.
  std::vector<std::string> m_vecMadeFolders;
  // [Protect] Accounts as the ini file had it before the first protect.
  std::string m_strOriginalAccounts;

  // The record of `path`, null when there is none.
  CSavedFile* Find(const std::string& path);
};

// The record as its file holds it: a header line, then one line per file and
// per folder, every text in base64 so that any byte (a path, a file's
// content) reads back exactly.
std::string FormatProtectState(const CProtectState& state);

// Reads what FormatProtectState wrote. False, with *state unchanged and the
// reason in *error, for any other text (a line cut short, a field that is not
// base64, an unknown line).
bool ParseProtectState(const std::string& text, CProtectState* state, std::string* error);
