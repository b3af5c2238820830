#include "config/proxy_config.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/list_image.h"
#include "platform/account.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";
const char kOption[] = "Option";
const char kExtra[] = "Extra";

// `path` in the folder `dir` (ending in "/") when relative, as the current
// directory the loader sets would give; absolute and empty paths stay as
// they are.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return dir + path;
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

// Section Log, read the same way, in both modes: which decisions the
// decision log keeps, and how long and large its files grow.
const char kLog[] = "Log";
const char kLogDecisions[] = "Decisions";
const char kLogMaxSizeMB[] = "MaxSizeMB";
const char kLogKeepDays[] = "KeepDays";
const char* const kDecisionLogWords[] = {"off", "refused", "all"};  // by EDecisionLogMode

// Sections Service and Protect, read the same way, for the system service
// only (tarnwick --system): its fixed port, the accounts it filters (user
// names or numeric uids) and the ports their CONNECT may reach. A list is
// written comma-separated; blanks around an entry don't count.
const char kService[] = "Service";
const char kServicePort[] = "Port";
const char kProtect[] = "Protect";
const char kProtectAccounts[] = "Accounts";
const char kProtectConnectPorts[] = "ConnectPorts";
// "1": tarnwick --protect refuses every outbound connection of the protected
// accounts but to loopback and DNS, not only the web's ports.
const char kProtectStrict[] = "Strict";

struct SectionKey {
  const char* section;
  const char* name;
};

// The keys read beside kKeyFields and never written. With kKeyFields, every
// key of the ini file that a load reads: any other key in these sections is
// a mistake of whoever wrote it.
const SectionKey kReadOnlyKeys[] = {
    {kHttps, kHttpsEnabled},
    {kHttps, kHttpsIntercept},
    {kLimits, kMaxConnections},
    {kLog, kLogDecisions},
    {kLog, kLogMaxSizeMB},
    {kLog, kLogKeepDays},
    {kService, kServicePort},
    {kProtect, kProtectAccounts},
    {kProtect, kProtectConnectPorts},
    {kProtect, kProtectStrict},
};

// The sections a load reads from, each once, in the order of the tables.
std::vector<std::string> OwnSections() {
  std::vector<std::string> sections;
  const auto add = [&sections](const char* section) {
    for (const std::string& known : sections) {
      if (known == section) return;
    }
    sections.emplace_back(section);
  };
  for (const KeyField& field : kKeyFields) add(field.section);
  for (const SectionKey& key : kReadOnlyKeys) add(key.section);
  return sections;
}

// True when a load reads key `name` of `section` (names compared as the
// profile functions compare them).
bool IsKeyRead(const std::string& section, const std::string& name) {
  for (const KeyField& field : kKeyFields) {
    if (section == field.section && platform::ProfileNamesEqual(name, field.name)) return true;
  }
  for (const SectionKey& key : kReadOnlyKeys) {
    if (section == key.section && platform::ProfileNamesEqual(name, key.name)) return true;
  }
  return false;
}

// Null when `path` names a file that can be opened for reading, else what
// is wrong with it. A folder in a file's place can't be read, whoever asks.
const char* FileProblem(const std::string& path) {
  if (!FileExists(path)) return "missing";
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return "can't be read";
  std::fclose(file);
  return nullptr;
}

// The lines of the working copy `workIniFile` that a load never reads, each
// a problem: a second line of one of our sections or of a key in one (the
// profile functions read only the first), and a key in one that is no key
// of ours, most likely a misspelt one.
void FindUnreadLines(const std::string& workIniFile, std::vector<std::string>* problems) {
  const std::vector<std::string> sections = OwnSections();
  std::vector<std::string> seen;
  for (const std::string& name : platform::GetPrivateProfileSectionNames(workIniFile)) {
    for (const std::string& section : sections) {
      if (!platform::ProfileNamesEqual(name, section)) continue;
      bool again = false;
      for (const std::string& before : seen) again = again || before == section;
      if (again) problems->push_back("[" + name + "]: given again, only the first counts");
      seen.push_back(section);
    }
  }
  for (const std::string& section : sections) {
    const std::vector<std::string> names =
        platform::GetPrivateProfileKeyNames(section, workIniFile);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string where = "[" + section + "] " + names[i];
      if (!IsKeyRead(section, names[i])) {
        problems->push_back(where + ": unknown key");
        continue;
      }
      for (size_t j = 0; j < i; ++j) {
        if (platform::ProfileNamesEqual(names[j], names[i])) {
          problems->push_back(where + ": given again, only the first counts");
          break;
        }
      }
    }
  }
}

// `text` (blanks around it dropped) as a whole number from `min` to `max`;
// false for anything else, a sign, a blank inside or a number too long
// included.
bool ParseWhole(const std::string& text, uint32_t min, uint32_t max, uint32_t* value) {
  const std::string digits = TrimString(text, " \t");
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long number = std::stoull(digits);
  if (number < min || number > max) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// The entries of a comma-separated value, blanks around each dropped, the
// empty ones left out.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string entry = TrimString(value.substr(start, comma - start), " \t");
    if (!entry.empty()) entries.push_back(entry);
    start = comma + 1;
  }
  return entries;
}

template <typename T>
void SortUnique(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

}  // namespace

// [Service] and [Protect] as read from the working copy.
struct CProxyConfig::ServiceKeys {
  uint16_t port = kDefaultServicePort;
  std::vector<uint32_t> protectedUids;
  std::vector<uint16_t> connectPorts{443};
  bool strict = false;
};

// [Log] as read from the working copy.
struct CProxyConfig::LogKeys {
  EDecisionLogMode decisions = EDLM_OFF;
  uint32_t maxSizeMB = kDefaultLogMaxSizeMB;
  uint32_t keepDays = kDefaultLogKeepDays;
};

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

std::string CProxyConfig::ConfigDir() const {
  const std::string dir = GetDirOfPath(m_strIniFile);
  return dir.empty() ? GetModuleDir() : dir;
}

std::vector<std::string> CProxyConfig::NamedFiles() {
  CLockRerav guard(m_lock);
  std::vector<std::string> names;
  for (const KeyField& field : kKeyFields) {
    if (field.path != nullptr && !(this->*field.path).empty()) names.push_back(this->*field.path);
  }
  return names;
}

CProxyConfig::Keys CProxyConfig::ReadKeys() {
  // Every key read here is in kKeyFields or kReadOnlyKeys, which tell the
  // keys a load reads from those that it never does.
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

CProxyConfig::ServiceKeys CProxyConfig::ReadServiceKeys(std::vector<std::string>* problems) const {
  ServiceKeys keys;
  const auto where = [](const char* section, const char* name) {
    return std::string("[") + section + "] " + name;
  };
  const std::string port =
      platform::GetPrivateProfileString(kService, kServicePort, "", m_strWorkIniFile);
  uint32_t number = 0;
  if (ParseWhole(port, 1, 65535, &number)) {
    keys.port = static_cast<uint16_t>(number);
  } else if (!TrimString(port, " \t").empty()) {
    problems->push_back(where(kService, kServicePort) + "=" + port +
                        ": not a port from 1 to 65535, " + std::to_string(kDefaultServicePort) +
                        " used");
  }
  // A name that no account has is most likely misspelt: the child it meant
  // would go unfiltered, so it is said, and the other names still count. A
  // number is a uid as it stands, whether an account has it or not; uid
  // 4294967295 is (uid_t)-1, which no account can hold.
  const std::string accounts =
      platform::GetPrivateProfileString(kProtect, kProtectAccounts, "", m_strWorkIniFile);
  for (const std::string& account : SplitList(accounts)) {
    uint32_t uid = 0;
    if (account.find_first_not_of("0123456789") == std::string::npos) {
      if (ParseWhole(account, 0, 4294967294u, &uid)) {
        keys.protectedUids.push_back(uid);
      } else {
        problems->push_back(where(kProtect, kProtectAccounts) + ": " + account +
                            " is no uid, skipped");
      }
    } else if (platform::UidOfAccount(account, &uid)) {
      keys.protectedUids.push_back(uid);
    } else {
      problems->push_back(where(kProtect, kProtectAccounts) + ": no account " + account +
                          ", skipped");
    }
  }
  SortUnique(&keys.protectedUids);
  const std::string ports =
      platform::GetPrivateProfileString(kProtect, kProtectConnectPorts, "", m_strWorkIniFile);
  std::vector<uint16_t> connectPorts;
  for (const std::string& entry : SplitList(ports)) {
    if (ParseWhole(entry, 1, 65535, &number)) {
      connectPorts.push_back(static_cast<uint16_t>(number));
    } else {
      problems->push_back(where(kProtect, kProtectConnectPorts) + ": " + entry +
                          " is not a port from 1 to 65535, skipped");
    }
  }
  // No port given (or none that is one) keeps the default rather than
  // refusing every CONNECT: https must go on working.
  if (!connectPorts.empty()) {
    SortUnique(&connectPorts);
    keys.connectPorts = std::move(connectPorts);
  }
  keys.strict =
      platform::GetPrivateProfileString(kProtect, kProtectStrict, "", m_strWorkIniFile) == "1";
  return keys;
}

CProxyConfig::LogKeys CProxyConfig::ReadLogKeys(bool systemMode,
                                                 std::vector<std::string>* problems) const {
  LogKeys keys;
  // The service logs what it refuses unless told otherwise: a parent who
  // protects an account wants to see it. The per-user proxy logs nothing.
  keys.decisions = systemMode ? EDLM_REFUSED : EDLM_OFF;
  const std::string where = std::string("[") + kLog + "] ";
  const std::string decisions =
      TrimString(platform::GetPrivateProfileString(kLog, kLogDecisions, "", m_strWorkIniFile), " \t");
  if (!decisions.empty()) {
    int mode = 0;
    while (mode <= EDLM_ALL && decisions != kDecisionLogWords[mode]) ++mode;
    if (mode <= EDLM_ALL) {
      keys.decisions = static_cast<EDecisionLogMode>(mode);
    } else {
      problems->push_back(where + kLogDecisions + "=" + decisions +
                          ": neither off, refused nor all, " + kDecisionLogWords[keys.decisions] +
                          " used");
    }
  }
  const struct {
    const char* name;
    uint32_t min;
    uint32_t max;
    uint32_t* value;
  } numbers[] = {{kLogMaxSizeMB, 0, 1048576, &keys.maxSizeMB},
                 {kLogKeepDays, 1, 3660, &keys.keepDays}};
  for (const auto& number : numbers) {
    const std::string text = platform::GetPrivateProfileString(kLog, number.name, "", m_strWorkIniFile);
    if (TrimString(text, " \t").empty() || ParseWhole(text, number.min, number.max, number.value)) {
      continue;
    }
    problems->push_back(where + number.name + "=" + text + ": not a whole number from " +
                        std::to_string(number.min) + " to " + std::to_string(number.max) + ", " +
                        std::to_string(*number.value) + " used");
  }
  return keys;
}

std::vector<std::string> CProxyConfig::FindProblems(bool iniRead, bool workWritten,
                                                    const Keys& keys, std::string* fatal) const {
  std::vector<std::string> problems;
  fatal->clear();
  if (!iniRead) {
    problems.push_back("ini file " + m_strIniFile + ": " +
                       (FileExists(m_strIniFile) ? "can't be read" : "missing"));
    *fatal = problems.back();
  }
  if (!workWritten) {
    problems.push_back("working copy " + m_strWorkIniFile + ": can't be written");
  }
  FindUnreadLines(m_strWorkIniFile, &problems);
  // A switch is on only as "1": "1 ; comment", "on" or "yes" would turn
  // HTTPS off without a word.
  for (const SectionKey& key : {SectionKey{kHttps, kHttpsEnabled},
                                 SectionKey{kHttps, kHttpsIntercept},
                                 SectionKey{kProtect, kProtectStrict}}) {
    const std::string value =
        platform::GetPrivateProfileString(key.section, key.name, "", m_strWorkIniFile);
    if (!value.empty() && value != "1" && value != "0") {
      problems.push_back(std::string("[") + key.section + "] " + key.name + "=" + value +
                         ": neither 1 (on) nor 0 (off), read as off");
    }
  }
  // An empty value names no file: that list, GIF or script is not wanted.
  for (int i = 0; i < kKeyCount; ++i) {
    const KeyField& field = kKeyFields[i];
    if (field.path == nullptr || keys.value[i].empty()) continue;
    const std::string path = Resolve(ConfigDir(), keys.value[i]);
    if (const char* problem = FileProblem(path)) {
      problems.push_back(std::string("[") + field.section + "] " + field.name + " " + path + ": " +
                         problem);
      if (fatal->empty()) *fatal = problems.back();
    }
  }
  return problems;
}

bool CProxyConfig::Load(std::vector<std::string>* pProblems, std::string* pFatal) {
  std::lock_guard<std::mutex> loading(m_loadMutex);
  bool systemMode;
  {
    CLockRerav guard(m_lock);
    systemMode = m_lists.m_bSystemMode;
  }
  Keys keys;
  bool iniRead;
  bool workWritten;
  // The working copy as it stood, for a refused load of the service to put
  // back: the keys in force are read from it.
  std::string previousWork;
  bool previousWorkRead = false;
  {
    std::lock_guard<std::mutex> files(m_fileMutex);
    // The ini file is UTF-8; only a real byte-order mark is dropped, so a file
    // saved without one keeps its first line.
    std::string raw;
    std::string text;
    if (systemMode) previousWorkRead = ReadFileToString(m_strWorkIniFile, &previousWork, "rb");
    iniRead = ReadFileToString(m_strIniFile, &raw, "rb");
    if (iniRead) {
      if (raw.compare(0, 3, kBom) == 0) raw.erase(0, 3);
      text = Utf8ToAnsi(raw);
    }
    workWritten = WriteStringToFile(m_strWorkIniFile, text, "wb");
    keys = ReadKeys();
  }
  // Found from the same reading as the keys, so a check and the load it
  // reports on can't disagree.
  std::string fatal;
  std::vector<std::string> problems = FindProblems(iniRead, workWritten, keys, &fatal);
  const ServiceKeys serviceKeys = ReadServiceKeys(&problems);
  const LogKeys logKeys = ReadLogKeys(systemMode, &problems);
  // A proxy that blocks nothing because of a typing mistake must say so:
  // the lines come at start and with every update that still finds them.
  const auto report = [&problems, pProblems] {
    if (pProblems != nullptr) {
      *pProblems = std::move(problems);
      return;
    }
    for (const std::string& problem : problems) {
      platform::WriteDebugLine("CProxyConfig::Load() - " + problem);
    }
  };
  if (pFatal != nullptr) *pFatal = fatal;
  // The service filters children: lists that lost a file would let through
  // what they held, so it keeps the whole of what is in force.
  if (systemMode && !fatal.empty()) {
    if (previousWorkRead) {
      std::lock_guard<std::mutex> files(m_fileMutex);
      WriteStringToFile(m_strWorkIniFile, previousWork, "wb");
    }
    report();
    return false;
  }

  // Relative list paths name files in the ini file's folder (the program's
  // own in a portable installation). The folder also becomes the current
  // directory, as other code of the program expects; the paths are resolved
  // here all the same, so a change of directory elsewhere can't send a
  // reload to the wrong files.
  const std::string dir = ConfigDir();
  if (!dir.empty()) platform::SetCurrentDir(dir);
  const auto Resolve = [&dir](const std::string& path) { return ::Resolve(dir, path); };

  CFilterLists previous;
  {
    CLockRerav guard(m_lock);
    previous = m_lists;
  }
  // Each list starts from what it held: a missing file keeps it. The Extra
  // entries are merged into the list that its plain file gave. Every list is
  // kept in the form its lookups use: canonical hosts, and canonical URL
  // keys for the URL lists (the image list's exact match too). A list whose
  // files are unchanged since the image was made comes from the image.
  const std::string imagePath = ListImagePath(m_strListImageDir, m_strIniFile);
  CListImage image;
  const bool imageOpen = !imagePath.empty() && image.Open(imagePath);
  bool writeImage = !imageOpen;
  bool anyFileNamed = false;
  std::vector<CSourcedList> sourced;
  auto build = [&](const CFilterList& list, const std::string& plain, const std::string& extra,
                   EListKeys form) {
    anyFileNamed = anyFileNamed || !plain.empty() || !extra.empty();
    CSourcedList made;
    bool settled = false;
    if (!imageOpen || !image.Take(Resolve(plain), Resolve(extra), form, &made, &settled)) {
      made = LoadSourcedList(Resolve(plain), Resolve(extra), form);
      writeImage = true;
    }
    writeImage = writeImage || settled;
    CFilterList built = made.plainLoaded ? made.entries : list;
    if (!made.plainLoaded) MergeList(built, made.entries);
    sourced.push_back(std::move(made));
    return built;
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
  // The image only saves work: a proxy that can't write one reads its
  // files again at the next start, and says why at each load.
  if (!imagePath.empty() && writeImage && anyFileNamed) {
    std::string error;
    if (!WriteListImage(imagePath, sourced, &error)) {
      platform::WriteDebugLine("CProxyConfig::Load() - list image " + imagePath + ": " + error);
    }
  }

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
  m_nServicePort = serviceKeys.port;
  m_lists.m_vecProtectedUids = serviceKeys.protectedUids;
  m_lists.m_vecConnectPorts = serviceKeys.connectPorts;
  m_bProtectStrict = serviceKeys.strict;
  m_lists.m_eDecisionLog = logKeys.decisions;
  m_nLogMaxSizeMB = logKeys.maxSizeMB;
  m_nLogKeepDays = logKeys.keepDays;

  report();
  return true;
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
  {
    CLockRerav guard(m_lock);
    if (m_lists.m_bSystemMode) return;
  }
  std::lock_guard<std::mutex> files(m_fileMutex);
  // An ini file that is there but can't be read (its mode, a folder in its
  // place) is not replaced by one made from defaults: the user's sections,
  // comments and switches would be gone for good.
  if (FileExists(m_strIniFile) && FileProblem(m_strIniFile) != nullptr) return;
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
