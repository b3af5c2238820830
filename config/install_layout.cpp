#include "config/install_layout.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/proxy_config.h"
#include "platform/fs.h"
#include "platform/xdg.h"
#include "support/file_util.h"
#include "support/text_convert.h"

namespace {

// `dir` (ending in "/") without its last folder; empty at the root.
std::string ParentDir(const std::string& dir) {
  if (dir.size() < 2) return {};
  const size_t slash = dir.rfind('/', dir.size() - 2);
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

// True when the relative name `name` stays inside the folder it is read
// from: no ".." part, so a copy can't be written outside the user's folder.
bool StaysInside(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string ErrnoText() {
  return std::strerror(errno);
}

}  // namespace

CInstallLayout FindInstallLayout(const std::string& programPath) {
  CInstallLayout layout;
  const std::string programDir = GetDirOfPath(programPath);
  const std::string besideProgram = GetIniPathFor(programPath);
  // A portable installation's first start has no ini file yet and makes
  // it; only a program in a package's folder has defaults to copy.
  const std::string packageFolder = "/lib/ombrel/";
  if (FileExists(besideProgram) || programDir.size() < packageFolder.size() ||
      programDir.compare(programDir.size() - packageFolder.size(), packageFolder.size(),
                         packageFolder) != 0) {
    layout.m_strIniFile = besideProgram;
    layout.m_strPagesDir = programDir + "pages/";
    return layout;
  }
  layout.m_bPortable = false;
  // <prefix>/lib/ombrel/ -> <prefix>/share/ombrel/
  const std::string prefix = ParentDir(ParentDir(programDir));
  if (!prefix.empty()) layout.m_strDefaultsDir = prefix + "share/ombrel/";
  layout.m_strPagesDir = layout.m_strDefaultsDir.empty() ? "" : layout.m_strDefaultsDir + "pages/";
  const std::string userDir = platform::OmbrelConfigDir();
  if (!userDir.empty()) layout.m_strIniFile = Utf8ToAnsi(userDir) + kUserIniName;
  return layout;
}

CInstallLayout FindSystemLayout(const std::string& programPath) {
  CInstallLayout layout;
  layout.m_bPortable = false;
  layout.m_bSystem = true;
  const std::string configDir = Utf8ToAnsi(platform::SystemConfigDir());
  layout.m_strIniFile = configDir + kUserIniName;
  layout.m_strStateDir = Utf8ToAnsi(platform::SystemStateDir());
  // Root may give the machine pages of its own; the package's are the rest's.
  const std::string ownPages = configDir + "pages/";
  layout.m_strPagesDir =
      platform::IsFolder(ownPages) ? ownPages : FindInstallLayout(programPath).m_strPagesDir;
  return layout;
}

bool MakeUserConfiguration(const CInstallLayout& layout, std::string* error) {
  if (layout.m_bPortable || layout.m_bSystem) return true;
  if (layout.m_strIniFile.empty()) {
    *error = "tarnwick: no folder for the configuration: neither XDG_CONFIG_HOME nor HOME is set";
    return false;
  }
  if (FileExists(layout.m_strIniFile)) return true;
  const std::string defaultsIni = layout.m_strDefaultsDir + kUserIniName;
  const std::string begin = "tarnwick: can't make " + layout.m_strIniFile + " from the defaults: ";
  if (layout.m_strDefaultsDir.empty() || !FileExists(defaultsIni)) {
    *error = begin + defaultsIni + " is missing";
    return false;
  }

  // The defaults are read as a start reads them: every problem a load finds
  // in them (a named file missing or unreadable, a misspelt key) stops the
  // copy, so a user never starts from a configuration that is already wrong.
  CProxyConfig defaults;
  defaults.m_strIniFile = defaultsIni;
  defaults.m_strWorkIniFile = GetTempFilePath("tnw");
  std::vector<std::string> problems;
  defaults.Load(&problems);
  platform::RemoveFile(defaults.m_strWorkIniFile);
  if (!problems.empty()) {
    *error = begin + problems.front();
    return false;
  }

  // Every file, read whole before the first is written; the ini file last.
  std::vector<std::pair<std::string, std::string>> files;  // relative name, bytes
  for (const std::string& name : defaults.NamedFiles()) {
    if (name[0] == '/') continue;  // an absolute name stays where it points
    if (!StaysInside(name)) {
      *error = begin + defaultsIni + " names " + name + ", outside its folder";
      return false;
    }
    files.emplace_back(name, std::string());
  }
  files.emplace_back(kUserIniName, std::string());
  for (auto& [name, bytes] : files) {
    if (!ReadFileToString(layout.m_strDefaultsDir + name, &bytes, "rb")) {
      *error = begin + layout.m_strDefaultsDir + name + " can't be read: " + ErrnoText();
      return false;
    }
  }

  const std::string userDir = GetDirOfPath(layout.m_strIniFile);
  if (!platform::MakePrivateFolder(userDir)) {
    *error = begin + "the folder " + userDir + " can't be made: " + ErrnoText();
    return false;
  }
  std::vector<std::string> written;
  for (const auto& [name, bytes] : files) {
    const std::string target = userDir + name;
    // A list the user already keeps there stays theirs.
    if (name != kUserIniName && FileExists(target)) continue;
    if ((name.find('/') != std::string::npos && !platform::MakeFoldersOf(target)) ||
        !platform::CreateFileExclusively(target, bytes, 0600)) {
      // Another start that made the ini file first has made it whole.
      if (name == kUserIniName && errno == EEXIST) break;
      *error = begin + target + " can't be written: " + ErrnoText();
      for (const std::string& path : written) platform::RemoveFile(path);
      return false;
    }
    written.push_back(target);
  }
  return true;
}
