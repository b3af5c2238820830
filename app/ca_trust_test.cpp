// `tarnwick --trust-ca` and `--untrust-ca` on private homes: the built program
// against real NSS databases through certutil, and a headless Chromium whose
// only trust in the proxy's CA comes from --trust-ca.
#include "app/ca_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/local_tls_server.h"
#include "testing/tarnwick_fixture.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

// The tests run certutil by this absolute path to inspect databases themselves, while tarnwick
// looks certutil up through PATH, which is why an empty PATH in WhatStopsItBeforeAnyDatabase is
// enough to make it report certutil as missing.
constexpr char kCertutil[] = "/usr/bin/certutil";
// Only ChromiumTrustsTheProxyAfterTrustCa needs this binary, and it asserts its presence itself,
// so the certutil-only tests still run on a machine without a browser.
constexpr char kChromium[] = "/usr/bin/chromium";

// Each case parses an ini text against the folder "/h/.mozilla/firefox" and compares the whole
// returned list, so order, de-duplication and joining are all checked: relative Paths come back as
// that folder plus "/" plus the Path, others exactly as written.
TEST(FirefoxProfileFoldersTest, WhatAProfilesIniNames) {
  const struct {
    const char* name;
    const char* ini;
    // The complete expected result in file order; an empty vector means the text names no profile
    // at all.
    std::vector<std::string> folders;
  } cases[] = {
      {"relative and absolute",
       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
       "Path=ab.default\n\n[Profile1]\nName=other\nIsRelative=0\nPath=/srv/ff/other\n",
       {"/h/.mozilla/firefox/ab.default", "/srv/ff/other"}},
      {"CR LF lines, a BOM, blanks and comments",
       "\xEF\xBB\xBF; made by hand\r\n  [Profile3]  \r\n# a note\r\n  Path = x y.default  \r\n"
       "IsRelative = 1\r\n",
       {"/h/.mozilla/firefox/x y.default"}},
      {"IsRelative missing: the path is taken as it is", "[Profile0]\nPath=/abs/p\n", {"/abs/p"}},
      {"not relative and not absolute comes back for the caller to skip",
       "[Profile0]\nPath=plain.default\n",
       {"plain.default"}},
      {"sections that are no profiles",
       "[Install4F96D1932A9F858E]\nDefault=inst.default\n[Profiles]\nPath=/no\n"
       "[ProfileGroups]\nPath=/no2\n[profile0]\nPath=/no3\n[Profile]\nPath=/no4\n"
       "[BackgroundTasksProfiles]\nPath=/no5\n",
       {}},
      {"a key before any section, a section without Path, an empty Path",
       "Path=/before\n[Profile0]\nName=x\n[Profile1]\nPath=\nIsRelative=1\n",
       {}},
      {"the same folder twice, and a final slash",
       "[Profile0]\nPath=/p/\n[Profile1]\nPath=/p\n",
       {"/p"}},
      {"the first Path of a section counts", "[Profile0]\nPath=/first\nPath=/second\n", {"/first"}},
      {"no line end at the end, an unclosed section line ignored",
       "[Profile0]\nPath=/a\n[Profile1\nPath=/b\n[Profile9]\nIsRelative=1\nPath=last",
       {"/a", "/h/.mozilla/firefox/last"}},
      {"bytes that are no text", "\x01\xff[\x80]\n=\n==\n[Profile0]\n\xfe=\xfd\n", {}},
  };
  // c.name goes into the failure message so a mismatch names its case, and EXPECT_EQ lets the loop
  // carry on through the remaining cases after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.folders, FirefoxProfileFolders(c.ini, "/h/.mozilla/firefox")) << c.name;
  }
}

// What the program printed and how it ended.
struct CliRun {
  // Stays -1 only until Tarnwick stores the shell's exit status; the tests compare it with 0, 1
  // and 2.
  int code = -1;
  // Standard output: one line per database, in the order tarnwick dealt with them.
  std::string out;
  // Standard error, where tarnwick gives the reason when it could try no database.
  std::string err;
};

// Builds on TarnwickTest, whose m_root is this test's private scratch folder and m_prog the folder
// holding the built tarnwick.
class CaTrustTest : public TarnwickTest {
 protected:
  void SetUp() override {
    TarnwickTest::SetUp();
    // Without the base fixture's environment the certutil check and paths below would be
    // meaningless, so SetUp stops here.
    if (HasFatalFailure()) return;
    // Asserting in SetUp fails every test at once with the install hint instead of with puzzling
    // certutil errors later.
    ASSERT_TRUE(fs::exists(kCertutil))
        << kCertutil << " is missing: these tests need Debian's libnss3-tools "
        << "(scripts/deps.sh installs it)";
    // Expected database paths are built from m_home, so it has to match the HOME the fixture's
    // environment gives tarnwick; nothing is created here.
    m_home = m_root / "home";
  }

  // Runs the built tarnwick with `args` in the fixture's environment with
  // XDG_DATA_HOME unset, then `env` (assignments that override).
  CliRun Tarnwick(const std::string& args, const std::string& env = "") {
    // A numbered pair of files per run (run1.out, run1.err, ...) keeps a later run from reading an
    // earlier one's output.
    const fs::path out = m_root / ("run" + std::to_string(++m_nCliRuns));
    CliRun run;
    // "XDG_DATA_HOME=" follows Env() so any fixture value is cleared and the ~/.local/share
    // default applies; `env` comes last, so a test's own assignment of the same name wins. `args`
    // goes into the shell line unquoted, so "--trust-ca extra" arrives as two arguments.
    run.code =
        RunShell("cd " + m_prog.string() + " && " + Env() + " XDG_DATA_HOME= " + env +
                 " ./tarnwick " + args + " >" + out.string() + ".out 2>" + out.string() + ".err");
    // Read only after the shell has ended, so both streams are complete.
    run.out = ReadFile(out.string() + ".out");
    run.err = ReadFile(out.string() + ".err");
    return run;
  }

  // `args` is taken by value so the prefix can be inserted: "certutil" as the program name, then
  // -d with the "sql:" prefix that selects the SQLite-format database (cert9.db, key4.db).
  static platform::ProgramRun Certutil(const fs::path& db, std::vector<std::string> args) {
    args.insert(args.begin(), {"certutil", "-d", "sql:" + db.string()});
    platform::ProgramRun run;
    // A function that returns a value can't use ASSERT, so a run that did not end is recorded with
    // EXPECT and the caller gets `run` as RunProgram left it.
    EXPECT_TRUE(platform::RunProgram(kCertutil, args, 30000, &run)) << "certutil did not end";
    return run;
  }

  // -N creates a new database: with --empty-password it has no password, as one Chromium makes;
  // with -f it takes the password in that file, which is what makes tarnwick refuse the database.
  static void MakeDatabase(const fs::path& db, const std::string& passwordFile = "") {
    fs::create_directories(db);
    const platform::ProgramRun run = passwordFile.empty()
                                         ? Certutil(db, {"-N", "--empty-password"})
                                         : Certutil(db, {"-N", "-f", passwordFile});
    // This ASSERT only returns from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test.
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // The trust attributes of every certificate under our nickname in `db`,
  // as certutil lists them ("C,,"), joined with "|"; empty when none.
  static std::string TrustIn(const fs::path& db) {
    // certutil -L lists every certificate as its nickname followed by its trust attributes in a
    // padded column.
    const platform::ProgramRun run = Certutil(db, {"-L"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string trust;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      // sizeof kCaNickname - 1 is the nickname's length without the terminating NUL, so this keeps
      // lines that start with our nickname.
      if (line.compare(0, sizeof kCaNickname - 1, kCaNickname) != 0) continue;
      // The first word after the nickname is the trust field, e.g. "C,," or ",," once -M has
      // cleared it; two certificates under the nickname would give "C,,|C,,", so an older CA left
      // beside the new one would show.
      std::istringstream rest(line.substr(sizeof kCaNickname - 1));
      std::string flags;
      rest >> flags;
      trust += (trust.empty() ? "" : "|") + flags;
    }
    return trust;
  }

  // The certificates under our nickname in `db`, in PEM with LF lines.
  static std::string PemIn(const fs::path& db) {
    // -a prints the certificate in ASCII (PEM) form.
    std::string pem = Certutil(db, {"-L", "-n", kCaNickname, "-a"}).out;
    // CRs are dropped so the text compares equal to ca.pem as the tests read it.
    std::erase(pem, '\r');
    return pem;
  }

  // Where tarnwick loads or makes its CA under the fixture's config folder; the tests check its
  // existence to tell whether a run made a CA.
  fs::path CaPemFile() const { return m_root / "cfg" / "ombrel" / "ca" / "ca.pem"; }

  // A CA of another installation of the product: same subject, other key.
  void OlderCa(const std::string& name) {
    // --export-ca with XDG_CONFIG_HOME pointed at a fresh folder gives a separate CA with its own
    // key, printed as PEM on standard output.
    const CliRun run = Tarnwick("--export-ca", "XDG_CONFIG_HOME=" + (m_root / name).string());
    EXPECT_EQ(run.code, 0) << run.err;
    // Saved as m_root/<name>.pem for AddUnderOurNickname.
    WriteFile(m_root / (name + ".pem"), run.out);
  }

  // Adds the certificate in `pemFile` under our nickname, as an older
  // --trust-ca or a user following older instructions did.
  static void AddUnderOurNickname(const fs::path& db, const fs::path& pemFile,
                                  const std::string& passwordFile = "/dev/null") {
    // "C,," is the same trust --trust-ca gives; the default /dev/null password file serves
    // databases made with --empty-password, while a database with a password needs its real file.
    const platform::ProgramRun run = Certutil(
        db, {"-A", "-n", kCaNickname, "-t", "C,,", "-i", pemFile.string(), "-f", passwordFile});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  fs::path m_home;
  // Counts Tarnwick runs for their output file names; the first run is run1.
  int m_nCliRuns = 0;
};

TEST_F(CaTrustTest, FreshHomeTrustThenUntrustEachTwice) {
  // With no ~/.pki/nssdb and XDG_DATA_HOME cleared, Chromium's database is the one under
  // ~/.local/share.
  const fs::path db = m_home / ".local" / "share" / "pki" / "nssdb";
  const CliRun trust = Tarnwick("--trust-ca");
  EXPECT_EQ(trust.code, 0) << trust.err;
  EXPECT_EQ(trust.out, "added Ombrel Filter CA to " + db.string() + "\n");
  EXPECT_EQ(trust.err, "");
  ASSERT_TRUE(fs::exists(CaPemFile())) << "the CA is made when there is none";
  EXPECT_EQ(TrustIn(db), "C,,");
  EXPECT_EQ(PemIn(db), ReadFile(CaPemFile()));
  // db, pki and share must each be mode 0700: owner_all and nothing for group or others.
  for (const fs::path& made : {db, db.parent_path(), db.parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all)
        << made << " is not private";
  }

  // The database's bytes are kept so the second run can be shown to write nothing when the CA is
  // already there, trusted.
  const std::string before = ReadFile(db / "cert9.db");
  const CliRun again = Tarnwick("--trust-ca");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "already in " + db.string() + "\n");
  EXPECT_EQ(ReadFile(db / "cert9.db"), before) << "a second run changed the database";

  const CliRun untrust = Tarnwick("--untrust-ca");
  EXPECT_EQ(untrust.code, 0) << untrust.err;
  EXPECT_EQ(untrust.out, "removed Ombrel Filter CA from " + db.string() + "\n");
  EXPECT_EQ(TrustIn(db), "");
  const CliRun untrustAgain = Tarnwick("--untrust-ca");
  EXPECT_EQ(untrustAgain.code, 0) << untrustAgain.err;
  EXPECT_EQ(untrustAgain.out, "not in " + db.string() + "\n");

  // A trust taken away by hand is given back.
  ASSERT_NO_FATAL_FAILURE(AddUnderOurNickname(db, CaPemFile()));
  // -M with ",," clears every trust attribute but keeps the certificate, the "there, untrusted"
  // state that --trust-ca must trust again.
  ASSERT_EQ(Certutil(db, {"-M", "-n", kCaNickname, "-t", ",,"}).exitCode, 0);
  const CliRun retrust = Tarnwick("--trust-ca");
  EXPECT_EQ(retrust.code, 0) << retrust.err;
  EXPECT_EQ(retrust.out,
            "added Ombrel Filter CA to " + db.string() + " (it was there, untrusted)\n");
  EXPECT_EQ(TrustIn(db), "C,,");
}

// Each case empties home and data first and checks which single database --trust-ca picks,
// following the header's order of Chromium folders.
TEST_F(CaTrustTest, TheDatabaseChromiumReads) {
  const fs::path legacy = m_home / ".pki" / "nssdb";
  const fs::path data = m_root / "data";
  const struct {
    const char* name;
    bool bLegacyThere;
    std::string env;
    fs::path db;
  } cases[] = {
      {"~/.pki/nssdb when it is there", true, "", legacy},
      {"~/.pki/nssdb even with XDG_DATA_HOME set", true, "XDG_DATA_HOME=" + data.string(), legacy},
      {"else XDG_DATA_HOME's", false, "XDG_DATA_HOME=" + data.string(), data / "pki" / "nssdb"},
      {"else ~/.local/share's", false, "", m_home / ".local" / "share" / "pki" / "nssdb"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Errors are ignored because the folders may not exist yet; removing them keeps one case's
    // database from satisfying the next.
    fs::remove_all(m_home, ignored);
    fs::remove_all(data, ignored);
    fs::create_directories(m_home);
    if (c.bLegacyThere) {
      ASSERT_NO_FATAL_FAILURE(MakeDatabase(legacy));
    }
    const CliRun run = Tarnwick("--trust-ca", c.env);
    EXPECT_EQ(run.code, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "added Ombrel Filter CA to " + c.db.string() + "\n") << c.name;
    EXPECT_EQ(TrustIn(c.db), "C,,") << c.name;
    // Exactly one cert9.db under home and data means tarnwick made only the chosen database and
    // none at the other candidate place.
    size_t databases = 0;
    for (const fs::path& root : {m_home, data}) {
      if (!fs::exists(root)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        databases += entry.path().filename() == "cert9.db" ? 1 : 0;
      }
    }
    EXPECT_EQ(databases, 1u) << c.name << ": a database was made besides the one Chromium reads";
  }
}

TEST_F(CaTrustTest, EveryFirefoxProfile) {
  const fs::path firefox = m_home / ".mozilla" / "firefox";
  const fs::path used = firefox / "ab12.default-esr";     // Firefox has run: a database
  const fs::path fresh = m_root / "elsewhere" / "other";  // never run: none yet
  const fs::path gone = firefox / "gone.default";
  const fs::path xdgProfile = m_root / "cfg" / "mozilla" / "firefox" / "cd34.default-esr";
  // Only `used` has a database; `fresh` and `xdgProfile` are bare folders, so tarnwick makes
  // theirs, and `gone` has no folder at all.
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(used));
  fs::create_directories(fresh);
  fs::create_directories(xdgProfile);
  // Sections come as Profile2, Profile1, Profile0 with CRLF lines; the expected output follows
  // this file order rather than the section numbers, and the Install and General sections add no
  // database.
  WriteFile(
      firefox / "profiles.ini",
      "[Install4F96D1932A9F858E]\r\nDefault=ab12.default-esr\r\nLocked=1\r\n\r\n"
      "[Profile2]\r\nName=gone\r\nIsRelative=1\r\nPath=gone.default\r\n\r\n"
      "[Profile1]\r\nName=other\r\nIsRelative=0\r\nPath=" +
          fresh.string() +
          "\r\n\r\n[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\n"
          "Path=ab12.default-esr\r\nDefault=1\r\n\r\n[General]\r\nStartWithLastProfile=1\r\n");
  // This profiles.ini lies under the fixture's XDG_CONFIG_HOME (m_root/cfg, the folder that also
  // holds the CA), so its profile is listed after those of ~/.mozilla/firefox.
  WriteFile(m_root / "cfg" / "mozilla" / "firefox" / "profiles.ini",
            "[Profile0]\nName=default-esr\nIsRelative=1\nPath=cd34.default-esr\n");
  const fs::path chromium = m_home / ".local" / "share" / "pki" / "nssdb";

  const CliRun trust = Tarnwick("--trust-ca");
  EXPECT_EQ(trust.code, 0) << trust.err;
  const std::string skipped =
      "skipped " + gone.string() + ": the Firefox profile folder is not there\n";
  // Chromium's database first, then ~/.mozilla's profiles in file order with the skipped one in
  // its place, then the XDG profile.
  EXPECT_EQ(trust.out, "added Ombrel Filter CA to " + chromium.string() + "\n" + skipped +
                           "added Ombrel Filter CA to " + fresh.string() + "\n" +
                           "added Ombrel Filter CA to " + used.string() + "\n" +
                           "added Ombrel Filter CA to " + xdgProfile.string() + "\n");
  for (const fs::path& db : {used, fresh, xdgProfile}) {
    EXPECT_EQ(TrustIn(db), "C,,") << db;
    EXPECT_EQ(PemIn(db), ReadFile(CaPemFile())) << db;
  }
  // A Firefox profile folder is never made; only Chromium's database has m_bMakeFolder.
  EXPECT_FALSE(fs::exists(gone)) << "a missing profile folder was made";

  const CliRun untrust = Tarnwick("--untrust-ca");
  EXPECT_EQ(untrust.code, 0) << untrust.err;
  EXPECT_EQ(untrust.out, "removed Ombrel Filter CA from " + chromium.string() + "\n" + skipped +
                             "removed Ombrel Filter CA from " + fresh.string() + "\n" +
                             "removed Ombrel Filter CA from " + used.string() + "\n" +
                             "removed Ombrel Filter CA from " + xdgProfile.string() + "\n");
  for (const fs::path& db : {used, fresh, xdgProfile}) EXPECT_EQ(TrustIn(db), "") << db;
}

TEST_F(CaTrustTest, AnOlderCaUnderTheNicknameIsReplaced) {
  const fs::path db = m_home / ".pki" / "nssdb";
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(db));
  // Each CA has a subject of its own, which NSS won't put under a nickname
  // that another subject holds: the older one has to go first.
  OlderCa("old1");
  // The older CA goes in trusted, so the replacement below is a real swap and not the untrusted
  // case.
  ASSERT_NO_FATAL_FAILURE(AddUnderOurNickname(db, m_root / "old1.pem"));
  ASSERT_EQ(TrustIn(db), "C,,");

  const CliRun trust = Tarnwick("--trust-ca");
  EXPECT_EQ(trust.code, 0) << trust.err;
  EXPECT_EQ(trust.out, "replaced the older Ombrel Filter CA in " + db.string() + "\n");
  EXPECT_EQ(TrustIn(db), "C,,");
  // The database now holds the current CA, not old1.
  EXPECT_EQ(PemIn(db), ReadFile(CaPemFile()));

  // Removing takes out whatever is under the nickname, an older CA too.
  for (int round = 0; round < 2; ++round) {
    const CliRun untrust = Tarnwick("--untrust-ca");
    EXPECT_EQ(untrust.code, 0) << untrust.err;
    EXPECT_EQ(untrust.out, "removed Ombrel Filter CA from " + db.string() + "\n");
    EXPECT_EQ(TrustIn(db), "");
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(AddUnderOurNickname(db, m_root / "old1.pem"));
    }
  }
}

// A database that can't be changed gives its line and exit 1; the others
// are done all the same.
TEST_F(CaTrustTest, ADatabaseThatCantBeChanged) {
  const fs::path firefox = m_home / ".mozilla" / "firefox";
  const fs::path locked = firefox / "locked";  // has a password
  // A folder named cert9.db sits where the database file belongs, so certutil fails on it with an
  // error of its own.
  const fs::path broken = firefox / "broken";  // cert9.db is no database
  const fs::path fine = firefox / "fine";
  const fs::path chromium = m_home / ".local" / "share" / "pki" / "nssdb";
  WriteFile(m_root / "password", "secret\n");
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(locked, (m_root / "password").string()));
  fs::create_directories(broken / "cert9.db");
  fs::create_directories(fine);
  WriteFile(firefox / "profiles.ini",
            "[Profile0]\nIsRelative=1\nPath=locked\n[Profile1]\nIsRelative=1\nPath=broken\n"
            "[Profile2]\nIsRelative=1\nPath=fine\n");

  const CliRun trust = Tarnwick("--trust-ca");
  // 1 because two databases failed, even though Chromium's and fine's were changed.
  EXPECT_EQ(trust.code, 1);
  const std::string lockedLine =
      "can't change " + locked.string() +
      ": the database has a password; only a database without one is changed\n";
  // Only the prefix is fixed; the rest of the line is certutil's error text.
  const std::string brokenLine = "can't change " + broken.string() + ": ";
  // Position 0 means output begins with these lines in this order; the fine line is only searched
  // for, since the broken line's length isn't known.
  EXPECT_EQ(trust.out.find("added Ombrel Filter CA to " + chromium.string() + "\n" + lockedLine +
                           brokenLine),
            0u)
      << trust.out;
  EXPECT_NE(trust.out.find("\nadded Ombrel Filter CA to " + fine.string() + "\n"),
            std::string::npos)
      << trust.out;
  EXPECT_EQ(TrustIn(locked), "");
  EXPECT_EQ(TrustIn(fine), "C,,");

  // Nor is a database with a password changed to take the CA out.
  ASSERT_NO_FATAL_FAILURE(AddUnderOurNickname(locked, CaPemFile(), (m_root / "password").string()));
  const CliRun untrust = Tarnwick("--untrust-ca");
  EXPECT_EQ(untrust.code, 1);
  EXPECT_NE(untrust.out.find("removed Ombrel Filter CA from " + chromium.string() + "\n" +
                             lockedLine + brokenLine),
            std::string::npos)
      << untrust.out;
  // Still trusted: the password database was left alone.
  EXPECT_EQ(TrustIn(locked), "C,,");
  EXPECT_EQ(TrustIn(fine), "");
}

TEST_F(CaTrustTest, WhatStopsItBeforeAnyDatabase) {
  // No certutil: nothing is made, not even the CA.
  fs::create_directories(m_root / "emptybin");
  // An empty folder as the whole PATH leaves certutil unfound; that check comes before the CA is
  // loaded or made, so neither ca.pem nor ~/.local appears.
  const CliRun noCertutil = Tarnwick("--trust-ca", "PATH=" + (m_root / "emptybin").string());
  EXPECT_EQ(noCertutil.code, 1);
  EXPECT_EQ(noCertutil.out, "");
  EXPECT_NE(noCertutil.err.find("certutil is missing"), std::string::npos) << noCertutil.err;
  EXPECT_NE(noCertutil.err.find("libnss3-tools"), std::string::npos) << noCertutil.err;
  EXPECT_FALSE(fs::exists(CaPemFile()));
  EXPECT_FALSE(fs::exists(m_home / ".local"));

  // A CA that is there but broken is not replaced behind the user's back.
  fs::create_directories(CaPemFile().parent_path());
  // Both files exist but neither parses, so tarnwick must fail instead of making a new CA over
  // them.
  WriteFile(CaPemFile(), "not a certificate\n");
  WriteFile(CaPemFile().parent_path() / "ca.key", "not a key\n");
  const CliRun brokenCa = Tarnwick("--trust-ca");
  EXPECT_EQ(brokenCa.code, 1);
  EXPECT_EQ(brokenCa.out, "");
  EXPECT_NE(brokenCa.err.find("can't be loaded or made"), std::string::npos) << brokenCa.err;
  EXPECT_FALSE(fs::exists(m_home / ".local"));

  // An empty HOME is reported like an unset one.
  const CliRun noHome = Tarnwick("--untrust-ca", "HOME=");
  EXPECT_EQ(noHome.code, 1);
  EXPECT_NE(noHome.err.find("HOME is not set"), std::string::npos) << noHome.err;

  // A profiles.ini that can't be read.
  fs::create_directories(m_home / ".mozilla" / "firefox" / "profiles.ini");
  const CliRun unreadable = Tarnwick("--untrust-ca");
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out,
            "can't read " + (m_home / ".mozilla" / "firefox" / "profiles.ini").string() +
                "\nnot in " + (m_home / ".local" / "share" / "pki" / "nssdb").string() +
                " (no database there)\n");

  // An extra argument is a usage error, exit 2.
  EXPECT_EQ(Tarnwick("--trust-ca extra").code, 2);
  EXPECT_NE(Tarnwick("--help").out.find("--untrust-ca"), std::string::npos);
}

// Headless Chromium with a fresh home: first where it makes its database by
// itself, then, in another fresh home whose only trust comes from
// --trust-ca, a refused https:// host through the intercepting proxy.
TEST_F(CaTrustTest, ChromiumTrustsTheProxyAfterTrustCa) {
  ASSERT_TRUE(fs::exists(kChromium))
      << kChromium << " is missing: this test needs Debian's chromium package";
  const std::string blockPage =
      "<html><head><title>blocked</title></head>"
      "<body><h1 id=\"block\">This site is blocked</h1></body></html>";
  // The origin serves the block page that the proxy's RedirectUrl points at, over plain HTTP.
  testing_support::LocalHttpServer origin(testing_support::LocalHttpServer::FixedResponse(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
      std::to_string(blockPage.size()) + "\r\nConnection: close\r\n\r\n" + blockPage));
  ASSERT_GT(origin.port(), 0);
  // A TLS server with a CA of its own that no browser trusts; step 1 only needs some certificate
  // for Chromium to check.
  testing_support::LocalTlsServer secure(
      (m_root / "origin-ca").string() + "/",
      testing_support::LocalTlsServer::Page("<html><body>secure</body></html>"));
  ASSERT_TRUE(secure.ready());

  // Numbers the browser runs so each gets its own folder.
  int runs = 0;
  // Runs Chromium on `url` with HOME `home` and XDG_DATA_HOME `data`; the
  // document it dumps.
  const auto chromium = [&](const fs::path& home, const fs::path& data, const std::string& url,
                            const std::string& flags) {
    const fs::path dir = m_root / ("browser" + std::to_string(++runs));
    fs::create_directories(dir);
    // Config, cache and user data live in the run's folder so runs share nothing but HOME and
    // XDG_DATA_HOME; --virtual-time-budget lets the page settle before --dump-dom writes the
    // document to dom.
    const std::string script =
        "cd " + dir.string() + " && HOME=" + home.string() + " XDG_DATA_HOME=" + data.string() +
        " XDG_CONFIG_HOME=" + (dir / "cfg").string() +
        " XDG_CACHE_HOME=" + (dir / "cache").string() + " exec " + kChromium +
        " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage"
        " --no-first-run --no-default-browser-check --user-data-dir=" +
        (dir / "profile").string() + flags +
        " --disable-background-networking --disable-component-update --disable-sync"
        " --disable-extensions --disable-default-apps --disable-breakpad"
        " --disable-domain-reliability --disable-client-side-phishing-detection --no-pings"
        " --disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate"
        " --virtual-time-budget=10000 --dump-dom '" +
        url + "' >dom 2>err";
    const int pid = platform::StartProcess("/bin/sh -c \"" + script + "\"", {});
    EXPECT_GT(pid, 0);
    // A browser that doesn't end in time is killed and the failure recorded, and the test carries
    // on with whatever was dumped.
    if (pid > 0 && platform::WaitProcess(pid, 60000) != platform::WaitResult::kExited) {
      platform::TerminateProcess(pid);
      ADD_FAILURE() << "chromium did not end";
    }
    const std::string err = ReadFile(dir / "err");
    // Only the last 3000 bytes of Chromium's error output go into failure messages.
    return ReadFile(dir / "dom") +
           "\nbrowser errors: " + (err.size() > 3000 ? err.substr(err.size() - 3000) : err);
  };

  // 1. Where Chromium makes the database itself once a certificate is to be
  // checked: it must be where --trust-ca puts it for the same environment.
  const fs::path firstHome = m_root / "first" / "home";
  const fs::path firstData = m_root / "first" / "data";
  fs::create_directories(firstHome);
  // The untrusted certificate makes Chromium open its database; with no ~/.pki/nssdb in this home
  // it should make it under firstData.
  chromium(firstHome, firstData, "https://localhost:" + std::to_string(secure.port()) + "/", "");
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(m_root / "first")) {
    if (entry.path().filename() == "cert9.db") {
      made.push_back(fs::relative(entry.path().parent_path(), m_root / "first").string());
    }
  }
  // The path relative to m_root/first must be data/pki/nssdb, where --trust-ca would put it with
  // the same HOME and XDG_DATA_HOME.
  ASSERT_EQ(made, std::vector<std::string>{"data/pki/nssdb"})
      << "Chromium makes its database elsewhere than --trust-ca expects";

  // 2. The proxy refuses black.example over https; the browser knows only
  // what --trust-ca gave it.
  WriteFile(m_prog / "black.txt", "black.example\r\n");
  WriteFile(m_prog / "danger.txt", "com\r\nnet\r\norg\r\n");
  // The BOM and CRLF lines match the ini form the tests give the proxy; Https Enabled and
  // Intercept make the proxy answer TLS with certificates from its CA.
  WriteFile(m_prog / "tarnwick.ini",
            std::string(kBom) +
                "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                "RedirectUrl=" +
                origin.Url("/block.html") + "\r\n[Https]\r\nEnabled=1\r\nIntercept=1\r\n");
  ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const fs::path home = m_root / "second" / "home";
  const fs::path data = m_root / "second" / "data";
  fs::create_directories(home);
  // No ~/.pki/nssdb in this home, so the CA goes into XDG_DATA_HOME's database, the one Chromium
  // was shown to read.
  const CliRun trust =
      Tarnwick("--trust-ca", "HOME=" + home.string() + " XDG_DATA_HOME=" + data.string());
  ASSERT_EQ(trust.code, 0) << trust.out << trust.err;
  ASSERT_EQ(trust.out, "added Ombrel Filter CA to " + (data / "pki" / "nssdb").string() + "\n");
  // "<-loopback>" removes Chromium's built-in bypass for loopback addresses, so requests to the
  // local servers also go through the proxy.
  const std::string dom = chromium(home, data, "https://black.example/",
                                   " --proxy-server=http://127.0.0.1:" + std::to_string(port) +
                                       " '--proxy-bypass-list=<-loopback>'");
  // The block heading can only appear if Chromium accepted the proxy's certificate for
  // black.example, which rests solely on the CA that --trust-ca added.
  EXPECT_NE(dom.find("<h1 id=\"block\">This site is blocked</h1>"), std::string::npos) << dom;
}

}  // namespace
