#include "app/ca_trust.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/process.h"
#include "platform/xdg.h"
#include "support/string_util.h"
#include "tls/interceptor.h"

namespace {

namespace fs = std::filesystem;

// Each certutil call reads or writes a few kilobytes of SQLite; the bound
// only keeps a stuck one (a database locked for good) from hanging us.
constexpr uint32_t kCertutilMs = 30000;

// A password file that gives no password: certutil then fails at once on a
// database that has one, where it would otherwise ask on the terminal.
constexpr char kNoPassword[] = "/dev/null";

// Folder paths with a final "/" (as XdgBaseDir gives them) or without alike.
std::string WithoutFinalSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// certutil on the database in `dir`: its arguments after "-d sql:<dir>".
class CCertutil {
 public:
  CCertutil(const std::string& program, const std::string& dir)
      : m_strProgram(program), m_strDir(dir) {}

  // True when certutil ran and exited with 0; *run holds what it wrote.
  bool Run(std::vector<std::string> args, platform::ProgramRun* run) {
    args.insert(args.begin(), {"certutil", "-d", "sql:" + m_strDir});
    m_bEnded = platform::RunProgram(m_strProgram, std::move(args), kCertutilMs, run);
    return m_bEnded && run->exitCode == 0;
  }

  // Why the last Run, which wrote `run`, failed, as one short clause.
  std::string Reason(const platform::ProgramRun& run) const {
    if (!m_bEnded) {
      return "certutil could not be run or did not end within " +
             std::to_string(kCertutilMs / 1000) + " s";
    }
    if (run.err.find("SEC_ERROR_BAD_PASSWORD") != std::string::npos) return kPasswordReason;
    // certutil's own last line says it best ("certutil: function failed:
    // SEC_ERROR_BAD_DATABASE: security library: bad database.").
    std::string last;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      const std::string_view trimmed = TrimBlanks(line);
      if (!trimmed.empty()) last = std::string(trimmed);
    }
    const std::string prefix = "certutil: ";
    if (last.compare(0, prefix.size(), prefix) == 0) last.erase(0, prefix.size());
    return last.empty() ? "certutil failed with exit status " + std::to_string(run.exitCode) : last;
  }

  static constexpr char kPasswordReason[] =
      "the database has a password; only a database without one is changed";

 private:
  std::string m_strProgram;
  std::string m_strDir;
  bool m_bEnded = false;
};

// What `certutil -L` lists under our nickname: the trust attributes of each
// certificate, one entry each. The listing is a table of lines
// "<nickname><blanks><ssl>,<smime>,<jar>"; its head lines have no such last
// column.
struct CListing {
  std::vector<std::string> m_vecTrust;
};

bool LooksLikeTrust(std::string_view text) {
  size_t commas = 0;
  for (char c : text) {
    if (c == ',') {
      ++commas;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return commas == 2;
}

bool ListOurs(CCertutil& certutil, CListing* listing, std::string* reason) {
  platform::ProgramRun run;
  if (!certutil.Run({"-L"}, &run)) {
    *reason = certutil.Reason(run);
    return false;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view row = TrimBlanks(line);
    const size_t blank = row.find_last_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view trust = row.substr(blank + 1);
    if (LooksLikeTrust(trust) && TrimBlanks(row.substr(0, blank)) == kCaNickname) {
      listing->m_vecTrust.emplace_back(trust);
    }
  }
  return true;
}

// The Base64 bodies of the PEM certificates in `pem`, without line breaks:
// the same certificate gives the same text, whoever wrote it out.
std::vector<std::string> PemBodies(const std::string& pem) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> bodies;
  size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    at += kBegin.size();
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string body;
    for (size_t i = at; i < end; ++i) {
      if (pem[i] != '\r' && pem[i] != '\n' && pem[i] != ' ' && pem[i] != '\t') body += pem[i];
    }
    bodies.push_back(std::move(body));
    at = end + kEnd.size();
  }
  return bodies;
}

// True when certutil can't change the database without its password. Any
// change of a certificate's trust needs the login; a removal would not, but
// such a database is left to its owner's own tools all the same.
bool HasPassword(CCertutil& certutil) {
  platform::ProgramRun run;
  // Listing the keys needs the login; an empty password logs in by itself.
  certutil.Run({"-K", "-f", kNoPassword}, &run);
  return run.err.find("SEC_ERROR_BAD_PASSWORD") != std::string::npos;
}

// Takes the `count` certificates under our nickname out; each -D removes one.
bool DeleteOurs(CCertutil& certutil, size_t count, std::string* reason) {
  for (size_t i = 0; i < count; ++i) {
    platform::ProgramRun run;
    if (!certutil.Run({"-D", "-n", kCaNickname, "-f", kNoPassword}, &run)) {
      *reason = certutil.Reason(run);
      return false;
    }
  }
  return true;
}

// Makes `dir` and its missing parents, each readable by its owner only, as
// Chromium makes them. The folders made are added to *made, outermost first.
bool MakeFolders(const std::string& dir, std::vector<std::string>* made) {
  std::vector<fs::path> missing;
  for (fs::path path = dir; !path.empty() && !Exists(path.string()); path = path.parent_path()) {
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code error;
    if (!fs::create_directory(*it, error) || error) return false;
    made->push_back(it->string());
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, error);
  }
  return IsFolder(dir);
}

// Removes what MakeFolders and a failed "certutil -N" left behind.
void RemoveMade(const std::string& dir, bool bDatabase, const std::vector<std::string>& made) {
  std::error_code error;
  if (bDatabase) {
    for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"}) {
      fs::remove(fs::path(dir) / file, error);
    }
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, error);
}

}  // namespace

std::vector<std::string> FirefoxProfileFolders(std::string_view iniText,
                                               const std::string& firefoxDir) {
  if (iniText.substr(0, 3) == "\xEF\xBB\xBF") iniText.remove_prefix(3);
  struct Section {
    bool bProfile = false;
    bool bPathSeen = false;
    std::string path;
    bool bRelative = false;
  };
  std::vector<std::string> folders;
  const auto finish = [&](const Section& section) {
    if (!section.bProfile || section.path.empty()) return;
    const std::string folder = section.bRelative ? firefoxDir + "/" + section.path : section.path;
    for (const std::string& known : folders) {
      if (known == folder) return;
    }
    folders.push_back(folder);
  };
  Section section;
  size_t at = 0;
  while (at < iniText.size()) {
    size_t end = iniText.find('\n', at);
    if (end == std::string_view::npos) end = iniText.size();
    std::string_view line = iniText.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      finish(section);
      section = Section();
      const std::string_view name = line.substr(1, close - 1);
      // "Profile" and a number; [Profiles], [ProfileGroups] and the like
      // are no profiles.
      section.bProfile = name.size() > 7 && name.substr(0, 7) == "Profile" &&
                         name.substr(7).find_first_not_of("0123456789") == std::string_view::npos;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    const std::string_view value = TrimBlanks(line.substr(equals + 1));
    // Of a Path written twice in a section the first counts.
    if (key == "Path" && !section.bPathSeen) {
      section.bPathSeen = true;
      section.path = std::string(value);
      while (section.path.size() > 1 && section.path.back() == '/') section.path.pop_back();
    } else if (key == "IsRelative") {
      section.bRelative = value == "1";
    }
  }
  finish(section);
  return folders;
}

std::vector<CNssDatabase> UserNssDatabases(const std::string& home, const std::string& dataHome,
                                           const std::string& configHome,
                                           std::vector<std::string>* problems) {
  const std::string homeDir = WithoutFinalSlash(home);
  std::vector<CNssDatabase> databases;
  CNssDatabase chromium;
  chromium.m_bMakeFolder = true;
  // Chromium (156, Debian 12) keeps the old folder as long as it exists and
  // otherwise reads XDG_DATA_HOME, even where ~/.local/share holds one too.
  const std::string legacy = homeDir + "/.pki/nssdb";
  chromium.m_strDir =
      IsFolder(legacy)
          ? legacy
          : WithoutFinalSlash(dataHome.empty() ? homeDir + "/.local/share" : dataHome) +
                "/pki/nssdb";
  databases.push_back(chromium);

  const std::string firefoxDirs[] = {
      homeDir + "/.mozilla/firefox",
      WithoutFinalSlash(configHome.empty() ? homeDir + "/.config" : configHome) +
          "/mozilla/firefox",
  };
  for (const std::string& firefoxDir : firefoxDirs) {
    const std::string ini = firefoxDir + "/profiles.ini";
    if (!Exists(ini)) continue;
    std::ifstream in(ini, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || IsFolder(ini)) {
      problems->push_back("can't read " + ini);
      continue;
    }
    for (const std::string& folder : FirefoxProfileFolders(text.str(), firefoxDir)) {
      bool known = false;
      for (const CNssDatabase& db : databases) known = known || db.m_strDir == folder;
      if (known) continue;
      CNssDatabase profile;
      profile.m_strDir = folder;
      if (folder[0] != '/') {
        profile.m_strSkip =
            "the Firefox profile path in " + ini + " is neither absolute nor marked IsRelative=1";
      } else if (!IsFolder(folder)) {
        profile.m_strSkip = "the Firefox profile folder is not there";
      }
      databases.push_back(std::move(profile));
    }
  }
  return databases;
}

CaTrustOutcome AddCaToDatabase(const std::string& program, const CNssDatabase& db,
                               const std::string& caFile, const std::string& caPem,
                               std::string* line) {
  const std::string& dir = db.m_strDir;
  if (!db.m_strSkip.empty()) {
    *line = "skipped " + dir + ": " + db.m_strSkip;
    return CaTrustOutcome::kSkipped;
  }
  const auto failed = [&](const std::string& reason) {
    *line = "can't change " + dir + ": " + reason;
    return CaTrustOutcome::kFailed;
  };
  CCertutil certutil(program, dir);
  platform::ProgramRun run;
  std::vector<std::string> made;
  if (!IsFolder(dir)) {
    if (!db.m_bMakeFolder) return failed("the folder is not there");
    if (!MakeFolders(dir, &made)) {
      RemoveMade(dir, /*bDatabase=*/false, made);
      return failed("the folder can't be made");
    }
  }
  const bool bNew = !Exists(dir + "/cert9.db");
  if (bNew && !certutil.Run({"-N", "--empty-password"}, &run)) {
    const std::string reason = certutil.Reason(run);
    RemoveMade(dir, /*bDatabase=*/true, made);
    return failed("the database can't be made: " + reason);
  }
  // Nothing is written unless something is to change, so a database that
  // has it already is fine even where nothing may be written.
  CListing listing;
  std::string reason;
  if (!ListOurs(certutil, &listing, &reason)) return failed(reason);
  if (listing.m_vecTrust.size() == 1) {
    std::vector<std::string> bodies;
    if (certutil.Run({"-L", "-n", kCaNickname, "-a"}, &run)) bodies = PemBodies(run.out);
    const std::vector<std::string> ours = PemBodies(caPem);
    const bool bSame = bodies.size() == 1 && ours.size() == 1 && bodies[0] == ours[0];
    const std::string& trust = listing.m_vecTrust[0];
    if (bSame && trust.substr(0, trust.find(',')).find('C') != std::string::npos) {
      *line = std::string("already in ") + dir;
      return CaTrustOutcome::kUnchanged;
    }
    if (bSame) {
      // There, but its trust was taken away: give it back.
      if (HasPassword(certutil)) return failed(CCertutil::kPasswordReason);
      if (!certutil.Run({"-M", "-n", kCaNickname, "-t", "C,,", "-f", kNoPassword}, &run)) {
        return failed(certutil.Reason(run));
      }
      *line = std::string("added ") + kCaNickname + " to " + dir + " (it was there, untrusted)";
      return CaTrustOutcome::kChanged;
    }
  }
  if (!bNew && HasPassword(certutil)) return failed(CCertutil::kPasswordReason);
  // NSS refuses a second certificate of another subject under a nickname in
  // use, so the older one goes first.
  if (!DeleteOurs(certutil, listing.m_vecTrust.size(), &reason)) return failed(reason);
  if (!certutil.Run({"-A", "-n", kCaNickname, "-t", "C,,", "-i", caFile, "-f", kNoPassword},
                    &run)) {
    const std::string why = certutil.Reason(run);
    if (bNew) RemoveMade(dir, /*bDatabase=*/true, made);
    return failed(why);
  }
  *line = listing.m_vecTrust.empty()
              ? std::string("added ") + kCaNickname + " to " + dir
              : std::string("replaced the older ") + kCaNickname + " in " + dir;
  return CaTrustOutcome::kChanged;
}

CaTrustOutcome RemoveCaFromDatabase(const std::string& program, const CNssDatabase& db,
                                    std::string* line) {
  const std::string& dir = db.m_strDir;
  if (!db.m_strSkip.empty()) {
    *line = "skipped " + dir + ": " + db.m_strSkip;
    return CaTrustOutcome::kSkipped;
  }
  if (!Exists(dir + "/cert9.db")) {
    *line = "not in " + dir + " (no database there)";
    return CaTrustOutcome::kUnchanged;
  }
  const auto failed = [&](const std::string& reason) {
    *line = "can't change " + dir + ": " + reason;
    return CaTrustOutcome::kFailed;
  };
  CCertutil certutil(program, dir);
  CListing listing;
  std::string reason;
  if (!ListOurs(certutil, &listing, &reason)) return failed(reason);
  if (listing.m_vecTrust.empty()) {
    *line = "not in " + dir;
    return CaTrustOutcome::kUnchanged;
  }
  if (HasPassword(certutil)) return failed(CCertutil::kPasswordReason);
  if (!DeleteOurs(certutil, listing.m_vecTrust.size(), &reason)) return failed(reason);
  *line = std::string("removed ") + kCaNickname + " from " + dir;
  return CaTrustOutcome::kChanged;
}

int RunCaTrust(bool bAdd) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::fputs("tarnwick: HOME is not set, so there is no NSS database to change\n", stderr);
    return 1;
  }
  const std::string certutil = platform::FindOnPath("certutil");
  if (certutil.empty()) {
    std::fputs(
        "tarnwick: certutil is missing; it comes with Debian's libnss3-tools package "
        "(apt-get install libnss3-tools)\n",
        stderr);
    return 1;
  }
  std::string caFile;
  std::string caPem;
  if (bAdd) {
    const std::string dir = platform::OmbrelCaDir();
    tls::CInterceptor interceptor;
    if (dir.empty() || !interceptor.Init(dir)) {
      std::fprintf(stderr, "tarnwick: the CA in %s can't be loaded or made: %s\n", dir.c_str(),
                   interceptor.LastError().c_str());
      return 1;
    }
    caFile = dir + "ca.pem";
    caPem = interceptor.CaCertificatePem();
  }
  bool bFailed = false;
  std::vector<std::string> problems;
  const std::vector<CNssDatabase> databases =
      UserNssDatabases(home, platform::XdgBaseDir("XDG_DATA_HOME", ".local/share"),
                       platform::XdgBaseDir("XDG_CONFIG_HOME", ".config"), &problems);
  for (const std::string& problem : problems) {
    std::printf("%s\n", problem.c_str());
    bFailed = true;
  }
  for (const CNssDatabase& db : databases) {
    std::string line;
    const CaTrustOutcome outcome = bAdd ? AddCaToDatabase(certutil, db, caFile, caPem, &line)
                                        : RemoveCaFromDatabase(certutil, db, &line);
    bFailed = bFailed || outcome == CaTrustOutcome::kFailed;
    std::printf("%s\n", line.c_str());
    // Each line as soon as its database is done: certutil takes its time.
    std::fflush(stdout);
  }
  return std::fflush(stdout) == 0 && !bFailed ? 0 : 1;
}
