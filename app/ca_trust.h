// The installation's CA in this user's NSS databases, where Chromium and
// Firefox keep the certificates they trust: `tarnwick --trust-ca` adds it,
// `--untrust-ca` takes it out again. The work is done by NSS's own certutil
// program (Debian's libnss3-tools) on "sql:" databases, so no NSS code is
// linked here.
//
// The databases are the ones the browsers of Debian 12 really read:
//  - Chromium's: ~/.pki/nssdb when that folder exists, else
//    $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb when the variable is
//    unset or empty), which Chromium itself makes on first need;
//  - one per Firefox profile named in a profiles.ini of ~/.mozilla/firefox/
//    (where Firefox keeps its profiles once that folder exists) and of
//    $XDG_CONFIG_HOME/mozilla/firefox/ (where Firefox ESR 153 puts a new
//    user's).
// The certificate goes in under one nickname, kCaNickname, trusted to issue
// server certificates ("C,,"). Whatever else is under that nickname is an
// older CA of ours and makes way for the current one. A database that has a
// password is never changed: certutil would need it.
//
// Results: the per-database functions give the outcome and the line to print
// for it; RunCaTrust gives the program's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kCaNickname[] = "Ombrel Filter CA";

// One NSS database; paths are bytes as the environment and profiles.ini give
// them (UTF-8 on Debian), without a final "/".
struct CNssDatabase {
  std::string m_strDir;  // the folder of cert9.db and key4.db
  // True for Chromium's: the folder and its missing parents are made (mode
  // 0700) when it is absent. A Firefox profile's folder is Firefox's to make.
  bool m_bMakeFolder = false;
  // Why the database is left alone (a profile folder that is not there);
  // empty when it is to be worked on.
  std::string m_strSkip;
};

// The profile folders that the profiles.ini text `iniText` (UTF-8, a BOM
// allowed) names, in file order, each once: the Path of every [Profile<n>]
// section, taken from `firefoxDir` (the ini's folder, without a final "/")
// when the section says IsRelative=1. A section without Path names nothing.
// A Path that is not relative but does not start with "/" comes back as it
// is; UserNssDatabases skips it. Grammar as Firefox reads it: lines end at
// LF (a CR before it dropped), blanks around lines, names and values
// trimmed, lines starting with ";" or "#" are comments, a key line splits at
// its first "=", names compare exactly.
std::vector<std::string> FirefoxProfileFolders(std::string_view iniText,
                                               const std::string& firefoxDir);

// The databases of the user whose home is `home`, with the XDG base folders
// `dataHome` and `configHome` (empty: the defaults in `home`), Chromium's
// first, each folder once. A profiles.ini that is there but can't be read
// adds a line to *problems; one that is missing names no profile.
std::vector<CNssDatabase> UserNssDatabases(const std::string& home, const std::string& dataHome,
                                           const std::string& configHome,
                                           std::vector<std::string>* problems);

enum class CaTrustOutcome {
  kChanged,    // added, replaced or removed
  kUnchanged,  // already there, or not there to remove
  kSkipped,    // left alone for a reason of its own (m_strSkip)
  kFailed,     // could not be changed; the line says why
};

// Puts the CA whose certificate is `caPem` (PEM), also in the file `caFile`,
// into `db` through the certutil program at `certutil`, making an absent
// database with an empty password first. Nothing is written when the
// certificate is there already, trusted. *line is the line to print, set
// whatever the outcome. After a failure the database is as certutil left it:
// a database made here is removed again, but an older CA that was taken out
// before the new one could not go in stays out.
CaTrustOutcome AddCaToDatabase(const std::string& certutil, const CNssDatabase& db,
                               const std::string& caFile, const std::string& caPem,
                               std::string* line);

// Takes every certificate under kCaNickname out of `db`; makes no database.
// *line as for AddCaToDatabase.
CaTrustOutcome RemoveCaFromDatabase(const std::string& certutil, const CNssDatabase& db,
                                    std::string* line);

// `tarnwick --trust-ca` (bAdd) or `--untrust-ca` for the user of the
// environment: one line per database on standard output, the reason on
// standard error when nothing could be tried. 0 when every database was
// dealt with, 1 when one could not be changed, when a profiles.ini can't be
// read, when certutil is missing, or (adding) when the CA can't be loaded or
// made.
int RunCaTrust(bool bAdd);
