// Where an installation keeps its configuration. A portable installation
// has its ini file beside the program and everything in the program's
// folder. A packaged one (programs in <prefix>/lib/ombrel/, read-only) keeps
// its defaults in <prefix>/share/ombrel/ and gives each user a working copy
// of them in $XDG_CONFIG_HOME/ombrel/, made on the first start; the user's
// files are theirs from then on, and package upgrades never touch them.
// Paths here are ANSI, as every path in memory.
#pragma once

#include <string>

struct CInstallLayout {
  bool m_bPortable = true;
  // The system service's layout (FindSystemLayout): root's configuration,
  // the service's own state folder.
  bool m_bSystem = false;
  // System: the state folder (CA in "ca/", logs, crash dumps), ending in
  // "/"; empty otherwise.
  std::string m_strStateDir;
  // The ini file in force: beside the program, or the user's own.
  std::string m_strIniFile;
  // Packaged: the defaults folder, ending in "/"; empty when portable.
  std::string m_strDefaultsDir;
  // The folder of the block and danger pages, ending in "/": "pages/" in
  // the program's folder, or in the defaults folder.
  std::string m_strPagesDir;
};

// The name of the ini file in a user's configuration folder and in the
// defaults folder.
inline constexpr char kUserIniName[] = "tarnwick.ini";

// The layout of the installation whose program file is `programPath`
// (absolute, links resolved): packaged when the program's folder is
// <prefix>/lib/ombrel/ and holds no ini file, with the defaults in
// <prefix>/share/ombrel/ and the user's ini file in
// $XDG_CONFIG_HOME/ombrel/ (empty when neither that variable nor HOME is
// set); else portable, with the ini file that the program's path names
// (made by the first start when it is not there yet).
CInstallLayout FindInstallLayout(const std::string& programPath);

// The layout of the system service (tarnwick --system) of the program at
// `programPath`: the ini file is $OMBREL_ROOT/etc/ombrel/tarnwick.ini (its
// lists beside it), the state folder $OMBREL_ROOT/var/lib/ombrel/, and the
// pages folder $OMBREL_ROOT/etc/ombrel/pages/ when that folder exists, else
// the one FindInstallLayout gives the program (the package's
// <prefix>/share/ombrel/pages/). Nothing is copied: root writes the
// configuration, and the package's is in place from the installation on.
CInstallLayout FindSystemLayout(const std::string& programPath);

// Packaged: when the user's ini file is missing, copies the defaults' ini
// file and every file it names by a relative name into the user's folder
// (made with mode 0700 when missing). Every default is read before anything
// is written, a file the user already has is never replaced, and the ini
// file comes last, so an ini file in place means a whole configuration.
// True when the user's ini file is there then (also when it was before, and
// always for a portable layout). False with one line for the person who
// started the program in *error when it can't be done (a default missing or
// unreadable, no folder for the user, a write failing); what this call
// wrote is removed again.
bool MakeUserConfiguration(const CInstallLayout& layout, std::string* error);
