#include "config/proxy_config.h"

#include <string>

#include "platform/fs.h"
#include "platform/ini.h"
#include "support/file_util.h"
#include "support/text_convert.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";
const char kOption[] = "Option";
const char kExtra[] = "Extra";

// The program's folder for a relative path, as the current directory the
// loader sets would give; absolute and empty paths stay as they are.
std::string Resolve(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return GetModuleDir() + path;
}

}  // namespace

// The seventeen keys as read from the working copy.
struct CProxyConfig::Keys {
  std::string white, black, blackUrl, danger, dangerUrl, dangerImg, gif, js;
  std::string redirect, dangerRedirect, allow;
  std::string extraWhite, extraBlack, extraBlackUrl, extraDanger, extraDangerUrl, extraDangerImg;
};

CProxyConfig* g_pConfig = nullptr;

CProxyConfig* CProxyConfig::GetInstance() {
  static CProxyConfig* instance = new CProxyConfig();
  return instance;
}

CProxyConfig::CProxyConfig() = default;

CProxyConfig::Keys CProxyConfig::ReadKeys() {
  auto get = [this](const char* section, const char* key, const char* fallback = "") {
    return platform::GetPrivateProfileString(section, key, fallback, m_strWorkIniFile);
  };
  Keys k;
  k.white = get(kOption, "WhiteHostFile");
  k.black = get(kOption, "BlackHostFile");
  k.blackUrl = get(kOption, "BlackUrlFile");
  k.danger = get(kOption, "DangerHostFile");
  k.dangerUrl = get(kOption, "DangerUrlFile");
  k.dangerImg = get(kOption, "DangerImgUrlFile");
  k.gif = get(kOption, "DangerShowGifFile");
  k.js = get(kOption, "InjectJsFile");
  k.redirect = get(kOption, "RedirectUrl");
  k.dangerRedirect = get(kOption, "DangerRedirectUrl");
  k.allow = get(kOption, "allow_visit_danger", "on");
  k.extraWhite = get(kExtra, "WhiteHostFile");
  k.extraBlack = get(kExtra, "BlackHostFile");
  k.extraBlackUrl = get(kExtra, "BlackUrlFile");
  k.extraDanger = get(kExtra, "DangerHostFile");
  k.extraDangerUrl = get(kExtra, "DangerUrlFile");
  k.extraDangerImg = get(kExtra, "DangerImgUrlFile");
  return k;
}

void CProxyConfig::StoreKeys(const Keys& k) {
  m_strWhiteHostFile = k.white;
  m_strBlackHostFile = k.black;
  m_strBlackUrlFile = k.blackUrl;
  m_strDangerHostFile = k.danger;
  m_strDangerUrlFile = k.dangerUrl;
  m_strDangerImgUrlFile = k.dangerImg;
  m_strDangerShowGifFile = k.gif;
  m_strInjectJsFile = k.js;
  m_lists.m_strRedirectUrl = k.redirect;
  m_lists.m_strDangerRedirectUrl = k.dangerRedirect;
  m_lists.m_strAllowVisitDanger = k.allow;
  m_strExtraWhiteHostFile = k.extraWhite;
  m_strExtraBlackHostFile = k.extraBlack;
  m_strExtraBlackUrlFile = k.extraBlackUrl;
  m_strExtraDangerHostFile = k.extraDanger;
  m_strExtraDangerUrlFile = k.extraDangerUrl;
  m_strExtraDangerImgUrlFile = k.extraDangerImg;
}

void CProxyConfig::Load() {
  std::lock_guard<std::mutex> loading(m_loadMutex);
  Keys keys;
  {
    std::lock_guard<std::mutex> files(m_fileMutex);
    // The ini file is UTF-8; only a real byte-order mark is dropped, so a file
    // saved without one keeps its first line.
    std::string raw;
    std::string text;
    if (ReadFileToString(m_strIniFile, &raw, "rb")) {
      if (raw.compare(0, 3, kBom) == 0) raw.erase(0, 3);
      text = Utf8ToAnsi(raw);
    }
    WriteStringToFile(m_strWorkIniFile, text, "wb");
    keys = ReadKeys();
  }

  // Relative list paths name files in the program's folder. The folder also
  // becomes the current directory, as other code of the program expects; the
  // paths are resolved here all the same, so a change of directory elsewhere
  // can't send a reload to the wrong files.
  const std::string dir = GetModuleDir();
  if (!dir.empty()) platform::SetCurrentDir(dir);

  CFilterLists previous;
  {
    CLockRerav guard(m_lock);
    previous = m_lists;
  }
  // Each list starts from what it held: a missing file keeps it. The Extra
  // entries are merged into the list that its plain file gave.
  auto build = [](CFilterList list, const std::string& plain, const std::string& extra) {
    CProxyConfig::LoadList(Resolve(plain), list);
    CFilterList extraEntries;
    CProxyConfig::LoadEncodedList(Resolve(extra), extraEntries);
    MergeList(list, extraEntries);
    return list;
  };
  CFilterLists next = previous;
  next.m_setWhiteHost = build(previous.m_setWhiteHost, keys.white, keys.extraWhite);
  next.m_setBlackHost = build(previous.m_setBlackHost, keys.black, keys.extraBlack);
  next.m_setBlackUrl = build(previous.m_setBlackUrl, keys.blackUrl, keys.extraBlackUrl);
  next.m_setDangerHost = build(previous.m_setDangerHost, keys.danger, keys.extraDanger);
  next.m_setDangerUrl = build(previous.m_setDangerUrl, keys.dangerUrl, keys.extraDangerUrl);
  next.m_setDangerImgUrl = build(previous.m_setDangerImgUrl, keys.dangerImg, keys.extraDangerImg);
  // The URL lists are searched for substrings: build that search now rather
  // than on the first request after the swap.
  next.m_setBlackUrl.PrepareSubstringSearch();
  next.m_setDangerUrl.PrepareSubstringSearch();

  std::string gif;
  const bool haveGif =
      FileExists(Resolve(keys.gif)) && ReadFileToString(Resolve(keys.gif), &gif, "rb");
  std::string js;
  const bool haveJs = FileExists(Resolve(keys.js)) && ReadTextFile(Resolve(keys.js), &js) == 1;

  CLockRerav guard(m_lock);
  // Keys are read again under the lock: a command may have saved a new
  // allow_visit_danger since they were first read, and it must not be undone.
  {
    std::lock_guard<std::mutex> files(m_fileMutex);
    keys = ReadKeys();
  }
  StoreKeys(keys);
  m_lists.m_setWhiteHost = next.m_setWhiteHost;
  m_lists.m_setBlackHost = next.m_setBlackHost;
  m_lists.m_setBlackUrl = next.m_setBlackUrl;
  m_lists.m_setDangerHost = next.m_setDangerHost;
  m_lists.m_setDangerUrl = next.m_setDangerUrl;
  m_lists.m_setDangerImgUrl = next.m_setDangerImgUrl;
  if (haveGif) m_lists.m_strDangerGif = std::move(gif);
  if (haveJs) m_lists.m_strInjectJs = std::move(js);
}

std::shared_ptr<const CFilterLists> CProxyConfig::Snapshot(int* pPaused) {
  CLockRerav guard(m_lock);
  // Members are changed in place by the commands; comparing data blocks
  // finds out whether the cached copy still stands for them.
  if (!m_snapshot || !m_snapshot->SharesDataWith(m_lists)) {
    m_snapshot = std::make_shared<const CFilterLists>(m_lists);
  }
  if (pPaused != nullptr) *pPaused = m_bPaused;
  return m_snapshot;
}

void CProxyConfig::Save() {
  {
    CLockRerav guard(m_lock);
    std::lock_guard<std::mutex> files(m_fileMutex);
    auto put = [this](const char* section, const char* key, const std::string& value) {
      platform::WritePrivateProfileString(section, key, value, m_strWorkIniFile);
    };
    put(kOption, "WhiteHostFile", m_strWhiteHostFile);
    put(kOption, "BlackHostFile", m_strBlackHostFile);
    put(kOption, "BlackUrlFile", m_strBlackUrlFile);
    put(kOption, "DangerHostFile", m_strDangerHostFile);
    put(kOption, "DangerUrlFile", m_strDangerUrlFile);
    put(kOption, "DangerImgUrlFile", m_strDangerImgUrlFile);
    put(kOption, "DangerShowGifFile", m_strDangerShowGifFile);
    put(kOption, "InjectJsFile", m_strInjectJsFile);
    put(kOption, "RedirectUrl", m_lists.m_strRedirectUrl);
    put(kOption, "DangerRedirectUrl", m_lists.m_strDangerRedirectUrl);
    put(kOption, "allow_visit_danger", m_lists.m_strAllowVisitDanger);
    put(kExtra, "WhiteHostFile", m_strExtraWhiteHostFile);
    put(kExtra, "BlackHostFile", m_strExtraBlackHostFile);
    put(kExtra, "BlackUrlFile", m_strExtraBlackUrlFile);
    put(kExtra, "DangerHostFile", m_strExtraDangerHostFile);
    put(kExtra, "DangerUrlFile", m_strExtraDangerUrlFile);
    put(kExtra, "DangerImgUrlFile", m_strExtraDangerImgUrlFile);
  }
  std::lock_guard<std::mutex> files(m_fileMutex);
  std::string work;
  // No working copy to read back (none could be made, or it vanished): the
  // ini file stays as it is rather than becoming empty.
  if (m_strWorkIniFile.empty() || !ReadFileToString(m_strWorkIniFile, &work, "rb")) return;
  const std::string next = m_strIniFile + ".new";
  if (WriteStringToFile(next, kBom + AnsiToUtf8(work), "wb")) {
    if (!platform::RenameFile(next, m_strIniFile)) platform::RemoveFile(next);
  } else {
    platform::RemoveFile(next);
  }
}
