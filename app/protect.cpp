#include "app/protect.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/control_reply.h"
#include "app/machine_settings.h"
#include "app/protect_rules.h"
#include "app/protect_state.h"
#include "app/tarnwick_app.h"
#include "config/install_layout.h"
#include "config/proxy_config.h"
#include "platform/account.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/xdg.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "tls/interceptor.h"

namespace {

// The service's account, when its state folder does not name it by owning it.
constexpr char kServiceAccount[] = "ombrel";

// Where the browsers read the CA from the system store: the file's name as
// the machine sees it (a policy names it), $OMBREL_ROOT never in front.
constexpr char kCaStoreFile[] = "/usr/local/share/ca-certificates/ombrel-filter-ca.crt";

// The tools run, each bounded so that a stuck one can't hang the command.
// update-ca-certificates runs its hooks (Java's keystore among them), which
// take seconds.
constexpr uint32_t kToolMs = 120000;

// Every path of the machine that protecting reads or writes.
struct MachineFiles {
  std::string ini;    // [Protect] Accounts
  std::string rules;  // the nftables rules loaded at boot
  std::string state;  // what was written, for the last --unprotect
  std::string stateDir;  // the service's own folder, its CA in "ca/"
  std::string dconfDbDir;
  std::string dconfKeyfile;
  std::string dconfLocks;
  std::string dconfDb;  // compiled by `dconf update` from dconfDbDir/local.d
  std::string dconfProfile;
  std::string kde;
  std::string firefox;
  // Firefox reads this one only while `firefox` is missing, so a policy
  // file made in /etc starts from it.
  std::string firefoxDistribution;
  std::string chromium;
  std::string caStoreFile;
  // update-ca-certificates' own folders and files, all under the root.
  std::string certsConf;
  std::string certsDir;
  std::string localCertsDir;
  std::string etcCertsDir;
  std::string hooksDir;
};

MachineFiles FindMachineFiles() {
  MachineFiles f;
  const CInstallLayout layout = FindSystemLayout(GetModulePath());
  f.ini = layout.m_strIniFile;
  f.stateDir = layout.m_strStateDir;
  f.rules = platform::SystemConfigDir() + "protect.nft";
  f.state = platform::SystemConfigDir() + "protect.saved";
  f.dconfDbDir = platform::SystemPath("/etc/dconf/db");
  f.dconfKeyfile = f.dconfDbDir + "/local.d/50-ombrel";
  f.dconfLocks = f.dconfDbDir + "/local.d/locks/50-ombrel";
  f.dconfDb = f.dconfDbDir + "/local";
  f.dconfProfile = platform::SystemPath("/etc/dconf/profile/user");
  f.kde = platform::SystemPath("/etc/xdg/kioslaverc");
  f.firefox = platform::SystemPath("/etc/firefox/policies/policies.json");
  f.firefoxDistribution = platform::SystemPath("/usr/lib/firefox-esr/distribution/policies.json");
  f.chromium = platform::SystemPath("/etc/chromium/policies/managed/ombrel.json");
  f.caStoreFile = platform::SystemPath(kCaStoreFile);
  f.certsConf = platform::SystemPath("/etc/ca-certificates.conf");
  f.certsDir = platform::SystemPath("/usr/share/ca-certificates");
  f.localCertsDir = platform::SystemPath("/usr/local/share/ca-certificates");
  f.etcCertsDir = platform::SystemPath("/etc/ssl/certs");
  f.hooksDir = platform::SystemPath("/etc/ca-certificates/update.d");
  return f;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "tarnwick: %s\n", line.c_str());
}

// One step of many: its line when done, else its failure, which makes the
// exit status 1; the steps after it are still taken.
struct CStep {
  int* m_pStatus;
  void operator()(bool done, const std::string& line, const std::string& failure) const {
    if (done) {
      Say(line);
    } else {
      Complain(failure);
      *m_pStatus = 1;
    }
  }
};

// A system tool: found along PATH, else where Debian puts it (root's PATH
// under some `su` lacks /usr/sbin).
std::string Tool(const char* name, const char* debianPath) {
  const std::string found = platform::FindOnPath(name);
  return found.empty() ? std::string(debianPath) : found;
}

// A tool's own last words, or how it ended.
std::string ToolReason(const char* name, bool ended, const platform::ProgramRun& run) {
  if (!ended) return std::string(name) + " could not be run or did not end in time";
  std::string said(TrimBlanks(run.err));
  const size_t lastLine = said.rfind('\n');
  if (lastLine != std::string::npos) said.erase(0, lastLine + 1);
  return said.empty() ? std::string(name) + " failed with exit status " + std::to_string(run.exitCode)
                      : std::string(name) + ": " + said;
}

bool RunTool(const char* name, const std::string& program, std::vector<std::string> args,
             std::string* error) {
  platform::ProgramRun run;
  args.insert(args.begin(), name);
  const bool ended = platform::RunProgram(program, std::move(args), kToolMs, &run);
  if (ended && run.exitCode == 0) return true;
  *error = ToolReason(name, ended, run);
  return false;
}

std::optional<std::string> ReadIfThere(const std::string& path) {
  std::string bytes;
  if (!platform::PathExists(path) || !platform::ReadFileBytes(path, &bytes)) return std::nullopt;
  return bytes;
}

// The folder part of `path`, without the final "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// Accounts

struct Account {
  std::string m_strGiven;  // as the ini file or the command line spells it
  bool m_bKnown = false;
  uint32_t m_nUid = 0;
};

bool IsUidText(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(text) <= 4294967294ull;
}

Account ResolveAccount(const std::string& given) {
  Account account;
  account.m_strGiven = given;
  if (IsUidText(given)) {
    account.m_nUid = static_cast<uint32_t>(std::stoul(given));
    account.m_bKnown = true;
  } else {
    account.m_bKnown = platform::UidOfAccount(given, &account.m_nUid);
  }
  return account;
}

// "alice (uid 1001)", "1001 (alice)", "1002", "bob (no such account)".
std::string Describe(const Account& account) {
  if (!account.m_bKnown) return account.m_strGiven + " (no such account)";
  if (IsUidText(account.m_strGiven)) {
    const std::string name = platform::AccountNameOfUid(account.m_nUid);
    return name.empty() ? account.m_strGiven : account.m_strGiven + " (" + name + ")";
  }
  return account.m_strGiven + " (uid " + std::to_string(account.m_nUid) + ")";
}

// The entries of [Protect] Accounts as the service reads them: split at
// commas, blanks around an entry dropped, empty entries skipped.
std::vector<Account> ReadAccounts(const std::string& ini) {
  std::vector<Account> accounts;
  const std::string value = platform::GetPrivateProfileString("Protect", "Accounts", "", ini);
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string entry(TrimBlanks(std::string_view(value).substr(start, comma - start)));
    if (!entry.empty()) accounts.push_back(ResolveAccount(entry));
    start = comma + 1;
  }
  return accounts;
}

std::string JoinAccounts(const std::vector<Account>& accounts) {
  std::string value;
  for (const Account& account : accounts) value += (value.empty() ? "" : ",") + account.m_strGiven;
  return value;
}

bool SameAccount(const Account& a, const Account& b) {
  return a.m_strGiven == b.m_strGiven || (a.m_bKnown && b.m_bKnown && a.m_nUid == b.m_nUid);
}

// The service's account: the owner of its state folder (systemd's
// StateDirectory= gives the folder to the unit's user), else the account
// made for it by the package.
bool FindServiceAccount(const std::string& stateDir, uint32_t* uid, uint32_t* gid) {
  platform::FileOwnership owner;
  if (platform::GetFileOwnership(stateDir, &owner) && owner.uid != 0) {
    *uid = owner.uid;
    *gid = owner.gid;
    return true;
  }
  return platform::IdsOfAccount(kServiceAccount, uid, gid);
}

// ---------------------------------------------------------------------------
// Files written, and put back

class CMachineWriter {
 public:
  CMachineWriter(const MachineFiles& files, CProtectState* state)
      : m_files(files), m_state(*state) {}

  // Keeps what `path` holds now, unless it is kept already: what the first
  // protect found is what the last unprotect gives back.
  void Keep(const std::string& path) {
    if (m_state.Find(path) != nullptr) return;
    CSavedFile saved;
    saved.m_strPath = path;
    saved.m_bExisted = platform::GetFileOwnership(path, &saved.m_owner) &&
                       platform::ReadFileBytes(path, &saved.m_strOriginal);
    if (!saved.m_bExisted) saved.m_owner = {};
    m_state.m_vecFiles.push_back(std::move(saved));
  }

  bool SaveState(std::string* error) {
    if (!platform::ReplaceFileAtomically(m_files.state, FormatProtectState(m_state), 0600)) {
      *error = "the record " + m_files.state + " can't be written";
      return false;
    }
    return true;
  }

  // Writes `bytes` to the kept file `path` (its folder made first, mode 0755
  // for every folder made), a new file with `mode`.
  bool Write(const std::string& path, const std::string& bytes, unsigned mode, std::string* error) {
    Keep(path);
    std::vector<std::string> made;
    const bool folder = platform::MakeFolders(FolderOf(path), 0755, &made);
    for (const std::string& dir : made) {
      if (std::find(m_state.m_vecMadeFolders.begin(), m_state.m_vecMadeFolders.end(), dir) ==
          m_state.m_vecMadeFolders.end()) {
        m_state.m_vecMadeFolders.push_back(dir);
      }
    }
    if (!folder || !platform::ReplaceFileAtomically(path, bytes, mode)) {
      *error = path + " can't be written";
      return false;
    }
    CSavedFile* saved = m_state.Find(path);
    saved->m_bWritten = true;
    saved->m_strWritten = bytes;
    return true;
  }

  // Notes that `path` now holds what a tool made of our files (dconf's
  // database), so that it can be told apart from a later change.
  void Written(const std::string& path) {
    Keep(path);
    CSavedFile* saved = m_state.Find(path);
    std::string bytes;
    saved->m_bWritten = platform::ReadFileBytes(path, &bytes);
    saved->m_strWritten = bytes;
  }

  // Puts the kept file `path` back (see protect_state.h). `reverse`, given
  // the file as it is now, takes out only what was put in, for a file that
  // changed since; without it such a file gets its old bytes back too, or
  // goes when there was none. A file that someone removed stays removed.
  // True when nothing was left to do or it was done.
  bool Restore(const std::string& path,
               const std::function<std::optional<std::string>(const std::string&)>& reverse,
               std::string* error) {
    const CSavedFile* saved = m_state.Find(path);
    if (saved == nullptr || !saved->m_bWritten) return true;
    const std::optional<std::string> now = ReadIfThere(path);
    if (!now) return true;
    if (*now == saved->m_strWritten || !reverse) {
      if (!saved->m_bExisted) {
        if (platform::RemoveFile(path) || !platform::PathExists(path)) return true;
        *error = path + " can't be removed";
        return false;
      }
      if (platform::ReplaceFileAtomically(path, saved->m_strOriginal, saved->m_owner.mode) &&
          platform::SetFileOwnership(path, saved->m_owner.uid, saved->m_owner.gid,
                                     static_cast<int>(saved->m_owner.mode))) {
        return true;
      }
      *error = path + " can't be put back";
      return false;
    }
    const std::optional<std::string> edited = reverse(*now);
    if (!edited) {
      *error = path + " was changed since and can't be read: left as it is";
      return false;
    }
    if (*edited == *now || platform::ReplaceFileAtomically(path, *edited)) return true;
    *error = path + " can't be written";
    return false;
  }

  // The original bytes of the kept file `path`, nullopt when there was none.
  std::optional<std::string> Original(const std::string& path) {
    const CSavedFile* saved = m_state.Find(path);
    if (saved == nullptr || !saved->m_bExisted) return std::nullopt;
    return saved->m_strOriginal;
  }

  // Removes the folders made, innermost first, where they are empty.
  void RemoveMadeFolders() {
    for (auto it = m_state.m_vecMadeFolders.rbegin(); it != m_state.m_vecMadeFolders.rend(); ++it) {
      platform::RemoveEmptyFolder(*it);
    }
  }

 private:
  const MachineFiles& m_files;
  CProtectState& m_state;
};

// ---------------------------------------------------------------------------
// The service's CA

// The service's CA certificate (PEM), made when missing and given to the
// service's account. False with the reason when it can't be had.
bool ServiceCa(const MachineFiles& files, std::string* pem, std::string* error) {
  uint32_t uid = 0, gid = 0;
  if (!FindServiceAccount(files.stateDir, &uid, &gid)) {
    *error = "the filter service's account " + std::string(kServiceAccount) +
             " does not exist (is the package installed?), so it has no CA to trust";
    return false;
  }
  // The service's folder is the service's: made here only when it is not
  // there yet, and then given to the service as systemd would.
  std::vector<std::string> made;
  if (!platform::MakeFolders(files.stateDir, 0700, &made)) {
    *error = "the folder " + files.stateDir + " can't be made";
    return false;
  }
  for (const std::string& dir : made) platform::SetFileOwnership(dir, uid, gid, 0700);
  const std::string caDir = files.stateDir + "ca/";
  const bool had = platform::PathExists(caDir + "ca.pem") || platform::PathExists(caDir + "ca.key");
  tls::CInterceptor interceptor;
  if (!interceptor.Init(caDir)) {
    *error = "the service's CA in " + caDir + " can't be loaded or made: " + interceptor.LastError();
    return false;
  }
  if (!had) {
    // Made by root here, the service's from now on: its key readable by
    // that account alone.
    if (!platform::SetFileOwnership(caDir, uid, gid, 0700) ||
        !platform::SetFileOwnership(caDir + "ca.key", uid, gid, 0600) ||
        !platform::SetFileOwnership(caDir + "ca.pem", uid, gid, 0644)) {
      *error = "the new CA in " + caDir + " can't be given to the service's account";
      return false;
    }
  }
  *pem = interceptor.CaCertificatePem();
  return true;
}

// The DER bytes of a PEM certificate, in base64: the lines between its
// BEGIN and END lines, joined.
std::string DerBase64(const std::string& pem) {
  std::string base64;
  bool inside = false;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    const std::string line(TrimBlanks(std::string_view(pem).substr(start, end - start)));
    if (line.compare(0, 11, "-----BEGIN ") == 0) {
      inside = true;
    } else if (line.compare(0, 9, "-----END ") == 0) {
      break;
    } else if (inside) {
      base64 += line;
    }
    start = end + 1;
  }
  return base64;
}

std::vector<std::string> UpdateCaArgs(const MachineFiles& files) {
  return {"--certsconf", files.certsConf,   "--certsdir",   files.certsDir,
          "--localcertsdir", files.localCertsDir, "--etccertsdir", files.etcCertsDir,
          "--hooksdir", files.hooksDir};
}

// ---------------------------------------------------------------------------
// The steps

struct Settings {
  uint16_t port = kDefaultServicePort;
  bool strict = false;
};

// [Service] Port and [Protect] Strict of the service's ini file.
bool ReadSettings(const MachineFiles& files, Settings* settings, std::string* error) {
  if (!FileExists(files.ini)) {
    *error = "the service's configuration " + files.ini + " is missing";
    return false;
  }
  CProxyConfig config;
  config.m_strIniFile = files.ini;
  config.m_strWorkIniFile = GetTempFilePath("tnw");
  config.m_lists.m_bSystemMode = true;
  std::vector<std::string> problems;
  std::string fatal;
  const bool loaded = config.Load(&problems, &fatal);
  platform::RemoveFile(config.m_strWorkIniFile);
  if (!loaded) {
    *error = fatal;
    return false;
  }
  settings->port = config.m_nServicePort;
  settings->strict = config.m_bProtectStrict;
  return true;
}

// Tells a running service to read its configuration again, as
// `systemctl reload ombrel-filter` would; a service that does not run reads
// it when it starts. False when a service answers but does not reload: until
// it does, it relays a newly protected account unfiltered.
bool ReloadService(uint16_t port) {
  std::string reply;
  const ControlSend sent = SendControlCommand("update", nullptr, port, &reply);
  if (sent == ControlSend::kAnswered && reply.compare(0, 13, "HTTP/1.1 403 ") != 0) {
    Say("the filter service on port " + std::to_string(port) + " reads its accounts again");
    return true;
  }
  if (sent == ControlSend::kNoProxy) {
    Say("the filter service does not run on port " + std::to_string(port) +
        ": it reads the accounts when it starts (systemctl enable --now ombrel-filter)");
    return true;
  }
  Complain("the filter service on port " + std::to_string(port) +
           " did not take the reload: run systemctl reload ombrel-filter");
  return false;
}

std::vector<uint32_t> Uids(const std::vector<Account>& accounts) {
  std::vector<uint32_t> uids;
  for (const Account& account : accounts) {
    if (account.m_bKnown) uids.push_back(account.m_nUid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

bool LoadState(const MachineFiles& files, CProtectState* state, bool* had, std::string* error) {
  const std::optional<std::string> text = ReadIfThere(files.state);
  *had = text.has_value();
  if (!text) return true;
  if (!ParseProtectState(*text, state, error)) {
    *error = files.state + ": " + *error;
    return false;
  }
  return true;
}

// Writes everything for the accounts `accounts` (at least one uid among
// them). The exit status.
int Protect(const MachineFiles& files, const std::vector<Account>& accounts,
            const Settings& settings) {
  CProtectState state;
  bool hadState = false;
  std::string error;
  if (!LoadState(files, &state, &hadState, &error)) {
    Complain(error);
    return 1;
  }
  std::string caPem;
  if (!ServiceCa(files, &caPem, &error)) {
    Complain(error);
    return 1;
  }
  if (!hadState) {
    state.m_strOriginalAccounts =
        platform::GetPrivateProfileString("Protect", "Accounts", "", files.ini);
  }
  CMachineWriter writer(files, &state);
  // Every file is kept before the first byte is written, so that a command
  // cut short still leaves a record that gives everything back.
  for (const std::string* path :
       {&files.ini, &files.rules, &files.dconfKeyfile, &files.dconfLocks, &files.dconfDb,
        &files.dconfProfile, &files.kde, &files.firefox, &files.chromium, &files.caStoreFile}) {
    writer.Keep(*path);
  }
  if (!writer.SaveState(&error)) {
    Complain(error);
    return 1;
  }

  // The rules first: when nft refuses them nothing else changes.
  const std::string nft = Tool("nft", "/usr/sbin/nft");
  const std::optional<std::string> previousRules = ReadIfThere(files.rules);
  const std::vector<uint32_t> uids = Uids(accounts);
  if (!writer.Write(files.rules, ProtectRuleset(uids, settings.strict), 0644, &error) ||
      !LoadProtectRules(nft, files.rules, &error)) {
    Complain("the netfilter rules can't be loaded: " + error);
    if (previousRules) {
      platform::ReplaceFileAtomically(files.rules, *previousRules);
      writer.Written(files.rules);
      writer.SaveState(&error);
    } else {
      writer.Restore(files.rules, nullptr, &error);
      writer.RemoveMadeFolders();
      if (!hadState) platform::RemoveFile(files.state);
    }
    return 1;
  }
  Say(std::string("direct web traffic of the protected accounts refused: table ") +
      kProtectTableFamily + " " + kProtectTableName + ", kept in " + files.rules +
      (settings.strict ? " (Strict: all but loopback and DNS)" : ""));
  int status = 0;
  const CStep step{&status};

  const bool iniDone = platform::WritePrivateProfileString("Protect", "Accounts",
                                                           JoinAccounts(accounts), files.ini);
  if (iniDone) writer.Written(files.ini);
  step(iniDone, "[Protect] Accounts of " + files.ini + ": " + JoinAccounts(accounts),
       files.ini + " can't be written");

  const std::string port = std::to_string(settings.port);
  // GNOME: the keyfile and its locks, compiled into the system database
  // that the user profile reads after the user's own.
  bool dconf = writer.Write(files.dconfKeyfile, DconfProxyKeyfile(settings.port), 0644, &error) &&
               writer.Write(files.dconfLocks, DconfProxyLocks(), 0644, &error) &&
               writer.Write(files.dconfProfile,
                            DconfProfileWithLocal(ReadIfThere(files.dconfProfile)), 0644, &error) &&
               RunTool("dconf", Tool("dconf", "/usr/bin/dconf"), {"update", files.dconfDbDir},
                       &error);
  if (dconf) writer.Written(files.dconfDb);
  step(dconf, "GNOME's proxy settings locked to 127.0.0.1:" + port + ": " + files.dconfKeyfile,
       "GNOME's proxy settings are not locked: " + error);

  const bool kde = writer.Write(
      files.kde, KioslavercWithLockedProxy(ReadIfThere(files.kde), settings.port), 0644, &error);
  step(kde, "KDE's proxy settings locked: " + files.kde, "KDE's proxy settings are not locked: " + error);

  // The system store, which programs that use it (curl, Python, wget...)
  // read for every account.
  bool store = writer.Write(files.caStoreFile, caPem, 0644, &error) &&
               RunTool("update-ca-certificates",
                       Tool("update-ca-certificates", "/usr/sbin/update-ca-certificates"),
                       UpdateCaArgs(files), &error);
  step(store, "the service's CA trusted machine-wide: " + files.caStoreFile,
       "the service's CA is not in the system's store: " + error);

  // Firefox reads /etc's policy file instead of its installation's, so one
  // made here starts from that one's policies.
  std::optional<std::string> firefoxNow = ReadIfThere(files.firefox);
  if (!firefoxNow) firefoxNow = ReadIfThere(files.firefoxDistribution);
  const CPolicyText firefox = FirefoxPoliciesWithProxy(firefoxNow, settings.port, kCaStoreFile);
  const bool firefoxDone =
      firefox.m_bOk && writer.Write(files.firefox, firefox.m_strText, 0644, &error);
  step(firefoxDone, "Firefox's proxy settings locked, the CA installed: " + files.firefox,
       "Firefox's policies are not set: " +
           (firefox.m_bOk ? error : files.firefox + ": " + firefox.m_strError + "; left as it is"));

  const bool chromium =
      writer.Write(files.chromium, ChromiumPolicy(settings.port, DerBase64(caPem)), 0644, &error);
  step(chromium, "Chromium's proxy settings locked, the CA trusted: " + files.chromium,
       "Chromium's policies are not set: " + error);

  if (!writer.SaveState(&error)) {
    Complain(error);
    status = 1;
  }
  if (!ReloadService(settings.port)) status = 1;
  return status;
}

// Takes away everything Protect wrote and puts back every file. The exit
// status.
int Unprotect(const MachineFiles& files, const Settings& settings) {
  CProtectState state;
  bool hadState = false;
  std::string error;
  if (!LoadState(files, &state, &hadState, &error)) {
    Complain(error + ": nothing is put back");
    return 1;
  }
  CMachineWriter writer(files, &state);
  int status = 0;
  const CStep step{&status};

  // The ini file: its old bytes when it was not changed since and named no
  // account then; else only an empty Accounts (an account listed before the
  // first protect has been unprotected by name since).
  {
    const CSavedFile* ini = state.Find(files.ini);
    const std::optional<std::string> now = ReadIfThere(files.ini);
    std::string iniError;
    bool done = true;
    if (ini != nullptr && ini->m_bWritten && ini->m_bExisted && now == ini->m_strWritten &&
        TrimBlanks(state.m_strOriginalAccounts).empty()) {
      done = writer.Restore(files.ini, nullptr, &iniError);
    } else if (!platform::GetPrivateProfileString("Protect", "Accounts", "", files.ini).empty() &&
               !platform::WritePrivateProfileString("Protect", "Accounts", "", files.ini)) {
      done = false;
      iniError = files.ini + " can't be written";
    }
    step(done, "no account is protected: " + files.ini, iniError);
  }
  if (!ReloadService(settings.port)) status = 1;

  const std::string nft = Tool("nft", "/usr/sbin/nft");
  std::string rulesError;
  const bool rules = RemoveProtectRules(nft, &rulesError) &&
                     writer.Restore(files.rules, nullptr, &rulesError);
  step(rules, std::string("direct web traffic allowed again: table ") + kProtectTableFamily + " " +
                  kProtectTableName + " removed",
       "the netfilter rules can't be removed: " + rulesError);

  {
    // The profile's line comes out only when it was put in.
    const std::optional<std::string> profile = writer.Original(files.dconfProfile);
    const bool lineAdded = !profile || DconfProfileWithLocal(profile) != *profile;
    std::string dconfError;
    bool done = writer.Restore(files.dconfKeyfile, nullptr, &dconfError) &&
                writer.Restore(files.dconfLocks, nullptr, &dconfError) &&
                writer.Restore(files.dconfProfile,
                               [lineAdded](const std::string& text) {
                                 return std::optional<std::string>(
                                     lineAdded ? DconfProfileWithoutLocal(text) : text);
                               },
                               &dconfError);
    // The compiled database: its old bytes when nothing was compiled since,
    // else compiled again from what is left in local.d.
    const CSavedFile* db = state.Find(files.dconfDb);
    const std::optional<std::string> dbNow = ReadIfThere(files.dconfDb);
    if (done && db != nullptr && db->m_bWritten && dbNow && *dbNow != db->m_strWritten &&
        platform::IsFolder(files.dconfDbDir + "/local.d")) {
      done = RunTool("dconf", Tool("dconf", "/usr/bin/dconf"), {"update", files.dconfDbDir},
                     &dconfError);
    } else if (done) {
      done = writer.Restore(files.dconfDb, nullptr, &dconfError);
    }
    step(done, "GNOME's proxy settings unlocked", "GNOME's settings are not all put back: " + dconfError);
  }

  {
    const std::optional<std::string> original = writer.Original(files.kde);
    std::string kdeError;
    const bool done = writer.Restore(
        files.kde,
        [&original](const std::string& text) {
          return std::optional<std::string>(KioslavercWithoutLockedProxy(text, original));
        },
        &kdeError);
    step(done, "KDE's proxy settings unlocked", "KDE's settings are not put back: " + kdeError);
  }

  {
    std::optional<std::string> original = writer.Original(files.firefox);
    if (!original) original = ReadIfThere(files.firefoxDistribution);
    std::string firefoxError;
    const bool done = writer.Restore(
        files.firefox,
        [&original](const std::string& text) -> std::optional<std::string> {
          const CPolicyText edited = FirefoxPoliciesWithoutProxy(text, original, kCaStoreFile);
          if (!edited.m_bOk) return std::nullopt;
          return edited.m_strText;
        },
        &firefoxError);
    step(done, "Firefox's policies put back", "Firefox's policies are not put back: " + firefoxError);
  }

  {
    std::string chromiumError;
    const bool done = writer.Restore(files.chromium, nullptr, &chromiumError);
    step(done, "Chromium's policy removed", "Chromium's policy is not removed: " + chromiumError);
  }

  {
    std::string storeError;
    // Without --fresh, update-ca-certificates never notices a local
    // certificate that is gone: its links and its place in the bundle
    // would stay.
    std::vector<std::string> args = UpdateCaArgs(files);
    args.push_back("--fresh");
    const bool done = writer.Restore(files.caStoreFile, nullptr, &storeError) &&
                      RunTool("update-ca-certificates",
                              Tool("update-ca-certificates", "/usr/sbin/update-ca-certificates"),
                              std::move(args), &storeError);
    step(done, "the service's CA is no longer trusted machine-wide",
         "the service's CA is not taken out of the system's store: " + storeError);
  }

  writer.RemoveMadeFolders();
  if (status == 0) {
    platform::RemoveFile(files.state);
  } else if (!writer.SaveState(&error)) {
    Complain(error);
  }
  return status;
}

bool RequireRoot(const char* option) {
  if (platform::EffectiveUid() == 0) return true;
  Complain(std::string(option) + " changes the whole machine: run it as root (sudo tarnwick " +
           option + " ...)");
  return false;
}

// The accounts named on the command line, each known and neither root nor
// the service's own. False, with the reason said, for any other.
bool ResolveGiven(const MachineFiles& files, const std::vector<std::string>& given,
                  bool mustExist, std::vector<Account>* accounts) {
  uint32_t serviceUid = 0, serviceGid = 0;
  const bool haveService = FindServiceAccount(files.stateDir, &serviceUid, &serviceGid);
  for (const std::string& text : given) {
    const Account account = ResolveAccount(std::string(TrimBlanks(text)));
    if (account.m_strGiven.empty() || account.m_strGiven.find(',') != std::string::npos) {
      Complain("\"" + text + "\" is no account name or uid");
      return false;
    }
    if (mustExist && !account.m_bKnown) {
      Complain("there is no account " + account.m_strGiven);
      return false;
    }
    if (mustExist && account.m_nUid == 0) {
      Complain("root can't be protected: it could not undo it, and the machine's services run as root");
      return false;
    }
    if (mustExist && haveService && account.m_nUid == serviceUid) {
      Complain(Describe(account) + " is the filter service's own account: it must reach the web");
      return false;
    }
    accounts->push_back(account);
  }
  return true;
}

// The start that --protect and --unprotect share: root only, one run at a
// time, the service's port and [Protect] Strict read; then `work` on the
// machine's files. The exit status.
int OnTheMachine(const char* option,
                 const std::function<int(const MachineFiles&, const Settings&)>& work) {
  if (!RequireRoot(option)) return 1;
  const MachineFiles files = FindMachineFiles();
  // One at a time: two runs at once would each keep a record of their own.
  const platform::ScopedFileLock lock(platform::SystemConfigDir());
  Settings settings;
  std::string error;
  if (!ReadSettings(files, &settings, &error)) {
    Complain(error);
    return 1;
  }
  return work(files, settings);
}

int ProtectAccounts(const MachineFiles& files, const Settings& settings,
                    const std::vector<std::string>& given) {
  std::vector<Account> accounts = ReadAccounts(files.ini);
  if (given.empty()) {
    if (accounts.empty()) Say("no account is protected");
    for (const Account& account : accounts) Say("protected: " + Describe(account));
    if (!accounts.empty() && !ProtectRulesLoaded(Tool("nft", "/usr/sbin/nft"))) {
      Say(std::string("the table ") + kProtectTableFamily + " " + kProtectTableName +
          " is not loaded: direct web traffic is not refused (systemctl start ombrel-protect)");
    }
    return 0;
  }
  std::vector<Account> adding;
  if (!ResolveGiven(files, given, /*mustExist=*/true, &adding)) return 1;
  for (const Account& account : adding) {
    const bool listed = std::any_of(accounts.begin(), accounts.end(),
                                    [&](const Account& a) { return SameAccount(a, account); });
    if (listed) {
      Say(Describe(account) + " is protected already");
    } else {
      accounts.push_back(account);
    }
  }
  for (const Account& account : accounts) {
    if (!account.m_bKnown) Say("[Protect] Accounts names " + Describe(account) + ": skipped");
  }
  const int status = Protect(files, accounts, settings);
  for (const Account& account : accounts) {
    if (account.m_bKnown) Say("protected: " + Describe(account));
  }
  return status;
}

int UnprotectAccounts(const MachineFiles& files, const Settings& settings,
                      const std::vector<std::string>& given) {
  std::vector<Account> accounts = ReadAccounts(files.ini);
  std::vector<Account> removing;
  if (given.size() == 1 && given[0] == "--all") {
    removing = accounts;
    if (removing.empty() && !FileExists(files.state)) {
      Say("no account is protected");
      return 0;
    }
  } else if (!ResolveGiven(files, given, /*mustExist=*/false, &removing)) {
    return 1;
  }
  bool changed = false;
  for (const Account& account : removing) {
    const auto listed = std::remove_if(accounts.begin(), accounts.end(),
                                       [&](const Account& a) { return SameAccount(a, account); });
    if (listed == accounts.end()) {
      Say(Describe(account) + " was not protected");
    } else {
      accounts.erase(listed, accounts.end());
      Say("no longer protected: " + Describe(account));
      changed = true;
    }
  }
  // Nothing to take away: the machine stays as it is. With no account
  // left, a record of a protect that was cut short is still worked off.
  if (!changed && (!Uids(accounts).empty() || !FileExists(files.state))) return 0;
  if (Uids(accounts).empty()) {
    // An entry left that names no account protects no one.
    return Unprotect(files, settings);
  }
  return Protect(files, accounts, settings);
}

}  // namespace

int RunProtect(const std::vector<std::string>& given) {
  return OnTheMachine("--protect", [&given](const MachineFiles& files, const Settings& settings) {
    return ProtectAccounts(files, settings, given);
  });
}

int RunUnprotect(const std::vector<std::string>& given) {
  return OnTheMachine("--unprotect", [&given](const MachineFiles& files, const Settings& settings) {
    return UnprotectAccounts(files, settings, given);
  });
}
