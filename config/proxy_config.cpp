#include "config/proxy_config.h"

#include <string>

#include "platform/fs.h"
#include "platform/ini.h"
#include "support/file_util.h"
#include "support/string_util.h"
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

// The seventeen keys, in the order they are written.
enum Key {
  kWhite,
  kBlack,
  kBlackUrl,
  kDanger,
  kDangerUrl,
  kDangerImg,
  kGif,
  kJs,
  kRedirect,
  kDangerRedirect,
  kAllow,
  kExtraWhite,
  kExtraBlack,
  kExtraBlackUrl,
  kExtraDanger,
  kExtraDangerUrl,
  kExtraDangerImg,
  kKeyCount
};

// Where each key is read from and kept: a list-file path of the
// configuration, or (when that is null) a text of the filter data.
struct KeyField {
  const char* section;
  const char* name;
  const char* fallback;
  std::string CProxyConfig::*path;
  CSharedText CFilterLists::*text;
};

// Indexed by Key.
const KeyField kKeyFields[kKeyCount] = {
    {kOption, "WhiteHostFile", "", &CProxyConfig::m_strWhiteHostFile, nullptr},
    {kOption, "BlackHostFile", "", &CProxyConfig::m_strBlackHostFile, nullptr},
    {kOption, "BlackUrlFile", "", &CProxyConfig::m_strBlackUrlFile, nullptr},
    {kOption, "DangerHostFile", "", &CProxyConfig::m_strDangerHostFile, nullptr},
    {kOption, "DangerUrlFile", "", &CProxyConfig::m_strDangerUrlFile, nullptr},
    {kOption, "DangerImgUrlFile", "", &CProxyConfig::m_strDangerImgUrlFile, nullptr},
    {kOption, "DangerShowGifFile", "", &CProxyConfig::m_strDangerShowGifFile, nullptr},
    {kOption, "InjectJsFile", "", &CProxyConfig::m_strInjectJsFile, nullptr},
    {kOption, "RedirectUrl", "", nullptr, &CFilterLists::m_strRedirectUrl},
    {kOption, "DangerRedirectUrl", "", nullptr, &CFilterLists::m_strDangerRedirectUrl},
    {kOption, "allow_visit_danger", "on", nullptr, &CFilterLists::m_strAllowVisitDanger},
    {kExtra, "WhiteHostFile", "", &CProxyConfig::m_strExtraWhiteHostFile, nullptr},
    {kExtra, "BlackHostFile", "", &CProxyConfig::m_strExtraBlackHostFile, nullptr},
    {kExtra, "BlackUrlFile", "", &CProxyConfig::m_strExtraBlackUrlFile, nullptr},
    {kExtra, "DangerHostFile", "", &CProxyConfig::m_strExtraDangerHostFile, nullptr},
    {kExtra, "DangerUrlFile", "", &CProxyConfig::m_strExtraDangerUrlFile, nullptr},
    {kExtra, "DangerImgUrlFile", "", &CProxyConfig::m_strExtraDangerImgUrlFile, nullptr},
};

// Section Https: switches a user writes by hand. They are read on every load
// and never written, so the section appears only when the user wrote it, and
// a save keeps it as it stands. "1" is on; anything else, or no key, is off.
const char kHttps[] = "Https";
const char kHttpsEnabled[] = "Enabled";
const char kHttpsIntercept[] = "Intercept";

// Section Limits, read the same way: how many clients are served at once. A
// value that is not a whole number of at least 1 keeps the default.
const char kLimits[] = "Limits";
const char kMaxConnections[] = "MaxConnections";

}  // namespace

// The seventeen keys as read from the working copy.
struct CProxyConfig::Keys {
  std::string value[kKeyCount];
  bool httpsEnabled = false;
  bool httpsIntercept = false;
  int maxConnections = kDefaultMaxConnections;
  const std::string& operator[](Key key) const { return value[key]; }
};

CProxyConfig* g_pConfig = nullptr;

CProxyConfig* CProxyConfig::GetInstance() {
  static CProxyConfig* instance = new CProxyConfig();
  return instance;
}

CProxyConfig::CProxyConfig() = default;

CProxyConfig::Keys CProxyConfig::ReadKeys() {
  Keys keys;
  for (int i = 0; i < kKeyCount; ++i) {
    const KeyField& field = kKeyFields[i];
    keys.value[i] = platform::GetPrivateProfileString(field.section, field.name, field.fallback,
                                                      m_strWorkIniFile);
  }
  keys.httpsEnabled =
      platform::GetPrivateProfileString(kHttps, kHttpsEnabled, "", m_strWorkIniFile) == "1";
  keys.httpsIntercept =
      platform::GetPrivateProfileString(kHttps, kHttpsIntercept, "", m_strWorkIniFile) == "1";
  const std::string max = TrimString(
      platform::GetPrivateProfileString(kLimits, kMaxConnections, "", m_strWorkIniFile), " \t");
  if (!max.empty() && max.size() <= 9 && max.find_first_not_of("0123456789") == std::string::npos &&
      StringToInt(max) >= 1) {
    keys.maxConnections = StringToInt(max);
  }
  return keys;
}

void CProxyConfig::StoreKeys(const Keys& keys) {
  for (int i = 0; i < kKeyCount; ++i) {
    const KeyField& field = kKeyFields[i];
    if (field.path != nullptr) {
      this->*field.path = keys.value[i];
    } else {
      m_lists.*field.text = keys.value[i];
    }
  }
  m_lists.m_bHttpsEnabled = keys.httpsEnabled;
  m_lists.m_bHttpsIntercept = keys.httpsIntercept;
  m_lists.m_nMaxConnections = keys.maxConnections;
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
  // entries are merged into the list that its plain file gave. Every list is
  // kept in the form its lookups use: canonical hosts, and canonical URL
  // keys for the URL lists (the image list's exact match too).
  auto build = [](CFilterList list, const std::string& plain, const std::string& extra,
                  EListKeys form) {
    CProxyConfig::LoadList(Resolve(plain), list, form);
    CFilterList extraEntries;
    CProxyConfig::LoadEncodedList(Resolve(extra), extraEntries, form);
    MergeList(list, extraEntries);
    return list;
  };
  CFilterLists next = previous;
  next.m_setWhiteHost = build(previous.m_setWhiteHost, keys[kWhite], keys[kExtraWhite], ELK_HOST);
  next.m_setBlackHost = build(previous.m_setBlackHost, keys[kBlack], keys[kExtraBlack], ELK_HOST);
  next.m_setBlackUrl =
      build(previous.m_setBlackUrl, keys[kBlackUrl], keys[kExtraBlackUrl], ELK_URL);
  next.m_setDangerHost =
      build(previous.m_setDangerHost, keys[kDanger], keys[kExtraDanger], ELK_HOST);
  next.m_setDangerUrl =
      build(previous.m_setDangerUrl, keys[kDangerUrl], keys[kExtraDangerUrl], ELK_URL);
  next.m_setDangerImgUrl =
      build(previous.m_setDangerImgUrl, keys[kDangerImg], keys[kExtraDangerImg], ELK_URL);
  // The URL lists are searched for substrings: build that search now rather
  // than on the first request after the swap.
  next.m_setBlackUrl.PrepareSubstringSearch();
  next.m_setDangerUrl.PrepareSubstringSearch();

  std::string gif;
  const bool haveGif =
      FileExists(Resolve(keys[kGif])) && ReadFileToString(Resolve(keys[kGif]), &gif, "rb");
  std::string js;
  const bool haveJs = FileExists(Resolve(keys[kJs])) && ReadTextFile(Resolve(keys[kJs]), &js) == 1;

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
    for (const KeyField& field : kKeyFields) {
      const std::string& value =
          field.path != nullptr ? this->*field.path : (m_lists.*field.text).str();
      platform::WritePrivateProfileString(field.section, field.name, value, m_strWorkIniFile);
    }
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
