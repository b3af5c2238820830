#include "updater/rerav_settings.h"

#include <memory>

#include "platform/fs.h"
#include "platform/ini.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";
const char kOption[] = "Option";

std::unique_ptr<CReravSettings>& Instance() {
  static std::unique_ptr<CReravSettings> instance;
  return instance;
}

}  // namespace

CReravSettings* CReravSettings::GetInstance() {
  if (!Instance()) Instance() = std::make_unique<CReravSettings>();
  return Instance().get();
}

void CReravSettings::DestroyInstance() {
  Instance().reset();
}

CReravSettings::CReravSettings()
    : m_strMainExeName("Ombrel.exe"),
      m_strProxyExeName(Utf8ToAnsi("Ombrel代理服务器.exe")),
      m_strUpdateFinishMsg(Utf8ToAnsi("Ombrel升级成功，即将为您重启软件")) {}

CReravSettings::~CReravSettings() {
  // The working copy is only of use while the program runs; without this
  // every start would leave one more file in the temporary folder.
  if (!m_strWorkIniFile.empty()) platform::RemoveFile(m_strWorkIniFile);
}

bool CReravSettings::InitPaths(const std::string& programPath) {
  m_strIniFile = GetIniPathFor(programPath);
  if (!m_strWorkIniFile.empty()) platform::RemoveFile(m_strWorkIniFile);
  m_strWorkIniFile = GetTempFilePath("rvi");
  m_bWorkCopyFilled = false;
  return !m_strWorkIniFile.empty();
}

void CReravSettings::Load() {
  // Only a real byte-order mark is dropped: a file saved without one keeps
  // its first line.
  std::string raw;
  std::string text;
  if (ReadFileToString(m_strIniFile, &raw, "rb")) {
    if (raw.compare(0, 3, kBom) == 0) raw.erase(0, 3);
    text = Utf8ToAnsi(raw);
  }
  m_bWorkCopyFilled = !m_strWorkIniFile.empty() && WriteStringToFile(m_strWorkIniFile, text, "wb");

  m_strUpdateUrl = platform::GetProfileString(kOption, "UpdateUrl", kDefaultUpdateUrl);
  m_strAppVersion = platform::GetProfileString(kOption, "AppVersion", "");
  m_strUpdateFinishMsg =
      platform::GetProfileString(kOption, "UpdateFinishMsg", m_strUpdateFinishMsg);
  const std::string interval = platform::GetProfileString(kOption, "CheckInterval", "\n");
  // "\n" can't be a value read from a file, so it tells a missing key apart
  // from an empty one (which counts as 0, as the profile functions have it).
  if (interval != "\n") m_nCheckInterval = StringToInt(interval);
}

void CReravSettings::Save() {
  platform::WriteProfileString(kOption, "UpdateUrl", m_strUpdateUrl);
  platform::WriteProfileString(kOption, "AppVersion", m_strAppVersion);
  platform::WriteProfileString(kOption, "UpdateFinishMsg", m_strUpdateFinishMsg);

  // A working copy that never received the settings file would carry only
  // the three keys: writing it back would lose every other line.
  std::string work;
  if (!m_bWorkCopyFilled || !ReadFileToString(m_strWorkIniFile, &work, "rb")) return;
  const std::string next = platform::CreateUniqueFile(GetDirOfPath(m_strIniFile), "rvn");
  if (next.empty()) return;
  if (!WriteStringToFile(next, kBom + AnsiToUtf8(work), "wb") ||
      !platform::RenameFile(next, m_strIniFile)) {
    platform::RemoveFile(next);
  }
}
