// The updater's settings: the ini file beside the program (UTF-8 with a
// byte-order mark) and its ANSI working copy, which the application's profile
// functions read and write.
#pragma once

#include <string>

// Where the update description is fetched when the settings name no other URL.
inline constexpr char kDefaultUpdateUrl[] = "http://update.ombrel.example/soft_data/update.txt";

class CReravSettings {
 public:
  // The process's settings, created with the built-in values on first use.
  static CReravSettings* GetInstance();
  // Destroys the instance (and removes its working copy); the next
  // GetInstance makes a new one.
  static void DestroyInstance();

  CReravSettings();
  ~CReravSettings();
  CReravSettings(const CReravSettings&) = delete;
  CReravSettings& operator=(const CReravSettings&) = delete;

  // m_strIniFile becomes the settings file of `programPath` and
  // m_strWorkIniFile a new unique file in the temporary folder. False when
  // the working copy can't be made (m_strWorkIniFile is then empty).
  bool InitPaths(const std::string& programPath);

  // Copies the settings file into the working copy as ANSI and reads the
  // four keys of section "Option" through the profile functions. A missing or
  // unreadable settings file leaves the working copy empty, so every key
  // takes its default.
  void Load();

  // Writes UpdateUrl, AppVersion and UpdateFinishMsg into the working copy
  // and rewrites the settings file from it (UTF-8 with a byte-order mark)
  // through a new file renamed over the old one. When the working copy was
  // not filled by Load or can't be read back, the settings file is left as
  // it was: it is never replaced by a partial or empty one.
  void Save();

  std::string m_strIniFile;
  std::string m_strWorkIniFile;
  std::string m_strMainExeName;
  std::string m_strProxyExeName;
  std::string m_strUpdateUrl;
  std::string m_strAppVersion;
  std::string m_strUpdateFinishMsg;
  int m_nCheckInterval = 0;

 private:
  bool m_bWorkCopyFilled = false;
};
