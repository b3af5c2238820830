/*
 * Each test builds a fresh temporary folder, writes an ini file and list files into it, and runs
 * Load on its own CProxyConfig (sometimes collecting the problems or the fatal text). It then
 * checks m_lists, the snapshots, and the ini file that Save rewrote. IniValue reads a key back
 * from disk by copying the ini file without its mark into a scratch file for the profile reader.
 * Blocks that hold m_lock through CLockRerav act as commands: they change the lists and call Save
 * while the lock is held. The last tests cover the read-only sections, the system mode's
 * fail-closed load, and snapshots taken while reloads and commands run.
 */
#include "config/proxy_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "support/base64.h"
#include "support/file_util.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// The UTF-8 byte-order mark that Save writes at the head of the ini file; every ini file written
// here starts with it unless the test is about its absence.
const std::string kBom = "\xEF\xBB\xBF";

// Strips spaces only, not tabs; a text of nothing but spaces gives an empty string, since
// find_first_not_of returns npos.
std::string TrimCopy(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  // Example: " 1 " gives start 1, last non-space 1, so substr(1, 1) is "1".
  return start == std::string::npos ? std::string()
                                    : text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// Each test gets its own folder and its own CProxyConfig instead of the process-wide instance, so
// no state carries over between tests.
class ProxyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests never share files.
    m_dir = fs::temp_directory_path() /
            ("proxy_config_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run that stopped midway may have left behind.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // Both the ini file and its working copy lie inside the test folder, so neither Load nor Save
    // can touch a real installation's files.
    m_config.m_strIniFile = Path("tarnwick.ini");
    m_config.m_strWorkIniFile = Path("work.ini");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Absolute paths built here are written into ini values, so most lists are named absolutely;
  // only the relative-path tests rely on ConfigDir.
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
  // Binary mode keeps the bytes exactly as given, including CR LF line ends, the mark and any NUL.
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteStringToFile(Path(name), bytes, "wb"));
  }
  std::string Read(const std::string& name) {
    std::string bytes;
    ReadFileToString(Path(name), &bytes, "rb");
    return bytes;
  }
  // Reads a key of the ini file as written to disk (UTF-8 after the mark).
  std::string IniValue(const char* section, const char* key) {
    // The profile reader is given a copy without the mark, so the first section header is read as
    // written.
    const std::string ini = Read("tarnwick.ini");
    Write("peek.ini", ini.substr(ini.compare(0, 3, kBom) == 0 ? 3 : 0));
    // "<absent>" is returned only when the key is missing, so a key that is present but empty ("")
    // is told apart from one that was never written.
    return platform::GetPrivateProfileString(section, key, "<absent>", Path("peek.ini"));
  }

  fs::path m_dir;
  CProxyConfig m_config;
};

// A first start with no ini file loads nothing, defaults allow_visit_danger to "on", and Save then
// writes every [Option] and [Extra] key.
TEST_F(ProxyConfigTest, FirstStartWithoutIniFileWritesEveryKey) {
  m_config.Load();
  EXPECT_TRUE(m_config.m_lists.m_setBlackHost.empty());
  EXPECT_EQ(m_config.m_lists.m_strAllowVisitDanger.str(), "on");
  m_config.Save();
  const std::string ini = Read("tarnwick.ini");
  ASSERT_EQ(ini.compare(0, 3, kBom), 0) << ini;
  const char* option[] = {"WhiteHostFile",     "BlackHostFile", "BlackUrlFile",
                          "DangerHostFile",    "DangerUrlFile", "DangerImgUrlFile",
                          "DangerShowGifFile", "InjectJsFile",  "RedirectUrl",
                          "DangerRedirectUrl"};
  // Each key must be present and empty, not "<absent>".
  for (const char* key : option) EXPECT_EQ(IniValue("Option", key), "") << key;
  EXPECT_EQ(IniValue("Option", "allow_visit_danger"), "on");
  const char* extra[] = {"WhiteHostFile",  "BlackHostFile", "BlackUrlFile",
                         "DangerHostFile", "DangerUrlFile", "DangerImgUrlFile"};
  for (const char* key : extra) EXPECT_EQ(IniValue("Extra", key), "") << key;
}

// Loads all eight kinds of named file, checks the form each entry is kept in, and checks that
// values given in UTF-8 come back unchanged after a Save and a fresh Load.
TEST_F(ProxyConfigTest, LoadsEveryListGifAndScriptAndRoundTripsChineseValues) {
  CBase64 base64;
  // Host entries are lower-cased: "White.com" is kept as "white.com".
  Write("white.txt", "White.com\n");
  Write("black.txt", "bad.com\n");
  // URL lists hold their entries in the form of the request keys.
  Write("blackurl.txt", "/ads/\nHTTP://Black.Example:80//x/./y\n");
  Write("danger.txt", "risk.org\n");
  // "%63ard" is kept decoded as "card". Entries() is expected in sorted order, so "card" comes
  // before "casino" although the file lists casino first.
  Write("dangerurl.txt", "casino\n%63ard\n");
  Write("img.txt", "http://img.x/a.gif\nHTTP://IMG.X:80/b%2Egif\n");
  // The length 8 is given so the embedded NUL survives; the GIF must be read as binary and kept
  // byte for byte.
  Write("show.gif", std::string("GIF89a\0\1", 8));
  // The script has a mark and UTF-8 text. It is expected in memory without the mark and in ANSI
  // bytes, as checked below.
  Write("inject.js", kBom + "<script>\xE4\xB8\xAD</script>");
  // An encoded list holds one base64 entry per line. Its decoded, lower-cased entry joins the main
  // black host list in the same set.
  Write("extra_black.txt", base64.Encode("Extra.Bad") + "\n");
  // A Chinese file name: UTF-8 on disk and in the ini file, ANSI in memory
  // and in the calls that take a path.
  Write("\xC3\xFB\xB5\xA5.txt", "named.com\n");
  // Writing under the ANSI name must create the file under its UTF-8 name, since the ini key below
  // names it in UTF-8.
  ASSERT_TRUE(fs::exists(m_dir / "\xE5\x90\x8D\xE5\x8D\x95.txt"));
  // The ini file uses CR LF line ends and gives allow_visit_danger a value that is not on or off.
  Write("tarnwick.ini",
        kBom + "[Option]\r\nWhiteHostFile=" + Path("white.txt") +
            "\r\nBlackHostFile=" + Path("black.txt") + "\r\nBlackUrlFile=" + Path("blackurl.txt") +
            "\r\nDangerHostFile=" + Path("\xE5\x90\x8D\xE5\x8D\x95.txt") + "\r\nDangerUrlFile=" +
            Path("dangerurl.txt") + "\r\nDangerImgUrlFile=" + Path("img.txt") +
            "\r\nDangerShowGifFile=" + Path("show.gif") + "\r\nInjectJsFile=" + Path("inject.js") +
            "\r\nRedirectUrl=http://block.example/\xE9\xA1\xB5"
            "\r\nDangerRedirectUrl=http://danger.example/p"
            "\r\nallow_visit_danger=maybe\r\n"
            "[Extra]\r\nBlackHostFile=" +
            Path("extra_black.txt") + "\r\n");
  m_config.Load();
  const CFilterLists& lists = m_config.m_lists;
  EXPECT_EQ(lists.m_setWhiteHost.Entries(), Entries{"white.com"});
  EXPECT_EQ(lists.m_setBlackHost.Entries(), (Entries{"bad.com", "extra.bad"}));
  EXPECT_EQ(lists.m_setBlackUrl.Entries(), (Entries{"/ads/", "http://black.example/x/y"}));
  EXPECT_EQ(lists.m_setDangerHost.Entries(), Entries{"named.com"});
  EXPECT_EQ(lists.m_setDangerUrl.Entries(), (Entries{"card", "casino"}));
  EXPECT_EQ(lists.m_setDangerImgUrl.Entries(),
            (Entries{"http://img.x/a.gif", "http://img.x/b.gif"}));
  EXPECT_EQ(lists.m_strDangerGif.str(), std::string("GIF89a\0\1", 8));
  // The mark is dropped and the text is converted from UTF-8 to ANSI.
  EXPECT_EQ(lists.m_strInjectJs.str(), "<script>\xD6\xD0</script>");
  EXPECT_EQ(lists.m_strRedirectUrl.str(), "http://block.example/\xD2\xB3");
  // File-name keys are held in ANSI in memory, like the file's own name.
  EXPECT_EQ(m_config.m_strDangerHostFile, m_dir.string() + "/\xC3\xFB\xB5\xA5.txt");
  EXPECT_EQ(lists.m_strAllowVisitDanger.str(), "maybe") << "stored as read, unvalidated";

  // Save converts back to UTF-8, so each value reads back as it was originally written.
  m_config.Save();
  EXPECT_EQ(IniValue("Option", "RedirectUrl"), "http://block.example/\xE9\xA1\xB5");
  EXPECT_EQ(IniValue("Option", "DangerHostFile"), Path("\xE5\x90\x8D\xE5\x8D\x95.txt"));
  EXPECT_EQ(IniValue("Option", "allow_visit_danger"), "maybe");

  // A second object with its own working copy reads the saved file. Matching results show that
  // Save wrote what the first Load had read.
  CProxyConfig again;
  again.m_strIniFile = m_config.m_strIniFile;
  again.m_strWorkIniFile = Path("work2.ini");
  again.Load();
  EXPECT_EQ(again.m_strDangerHostFile, m_config.m_strDangerHostFile);
  EXPECT_EQ(again.m_lists.m_strRedirectUrl.str(), m_config.m_lists.m_strRedirectUrl.str());
  EXPECT_EQ(again.m_lists.m_setBlackHost.Entries(), m_config.m_lists.m_setBlackHost.Entries());
}

// [Https] is the user's: read on every load ("1" on, anything else off),
// never written by a save, and kept as written when a command saves.
TEST_F(ProxyConfigTest, HttpsSectionIsReadButNeverWritten) {
  m_config.Load();
  m_config.Save();
  // Save must not add an [Https] section that the user never wrote.
  EXPECT_EQ(Read("tarnwick.ini").find("[Https]"), std::string::npos) << "first start";
  // With no [Https] section, HTTPS handling is off.
  EXPECT_FALSE(m_config.Snapshot()->m_bHttpsEnabled);

  // Only "1", once surrounding spaces are trimmed, turns a switch on. "yes", "true" and "2" all
  // read as off.
  const struct {
    const char* enabled;
    const char* intercept;
    bool enabledOn;
    bool interceptOn;
  } cases[] = {
      {"1", "1", true, true},     {"1", "0", true, false},   {"yes", "1", false, true},
      {"", "true", false, false}, {" 1 ", "2", true, false},
  };
  for (const auto& c : cases) {
    const std::string https =
        std::string("[Https]\r\nEnabled=") + c.enabled + "\r\nIntercept=" + c.intercept + "\r\n";
    Write("tarnwick.ini", kBom + "[Option]\r\nRedirectUrl=http://b/\r\n" + https);
    m_config.Load();
    const auto snapshot = m_config.Snapshot();
    EXPECT_EQ(snapshot->m_bHttpsEnabled, c.enabledOn) << c.enabled;
    EXPECT_EQ(snapshot->m_bHttpsIntercept, c.interceptOn) << c.intercept;
    // A command's save (allow_visit_danger) keeps the section's values.
    {
      // m_lock is re-entrant, so Save can be called here while the lock is held, the way commands
      // call it.
      CLockRerav guard(m_config.m_lock);
      m_config.m_lists.m_strAllowVisitDanger = "off";
      m_config.Save();
    }
    // The saved file keeps the user's [Https] value, without its surrounding spaces.
    EXPECT_EQ(IniValue("Https", "Enabled"), TrimCopy(c.enabled)) << c.enabled;
    EXPECT_EQ(IniValue("Https", "Intercept"), TrimCopy(c.intercept)) << c.intercept;
    EXPECT_EQ(IniValue("Option", "allow_visit_danger"), "off");
  }
  // A reload without the section turns both off again.
  Write("tarnwick.ini", kBom + "[Option]\r\n");
  // The section's absence is read afresh on reload, so values from the previous case do not
  // survive.
  m_config.Load();
  EXPECT_FALSE(m_config.Snapshot()->m_bHttpsEnabled);
  EXPECT_FALSE(m_config.Snapshot()->m_bHttpsIntercept);
}

// [Limits] MaxConnections: a whole number of at least 1, read on every load
// and never written; anything else keeps the default.
TEST_F(ProxyConfigTest, ConnectionLimitIsReadButNeverWritten) {
  // " 2 " is accepted after trimming. Zero, negative numbers, trailing text and a value beyond int
  // range keep kDefaultMaxConnections. nullptr means no [Limits] section is written at all.
  const struct {
    const char* value;
    int expected;
  } cases[] = {{"64", 64},
               {" 2 ", 2},
               {"0", kDefaultMaxConnections},
               {"-5", kDefaultMaxConnections},
               {"12x", kDefaultMaxConnections},
               {"9999999999", kDefaultMaxConnections},
               {nullptr, kDefaultMaxConnections}};
  for (const auto& c : cases) {
    const std::string limits =
        c.value == nullptr ? "" : std::string("[Limits]\r\nMaxConnections=") + c.value + "\r\n";
    Write("tarnwick.ini", kBom + "[Option]\r\nRedirectUrl=http://b/\r\n" + limits);
    m_config.Load();
    EXPECT_EQ(m_config.Snapshot()->m_nMaxConnections, c.expected)
        << (c.value == nullptr ? "(none)" : c.value);
    m_config.Save();
    // [Limits] stays in the saved file only when the user wrote it; Save never adds it.
    EXPECT_EQ(Read("tarnwick.ini").find("[Limits]") != std::string::npos, c.value != nullptr);
  }
}

// With no mark, the first line "[Option]" must be read as a section header, not cut off as if it
// were a mark.
TEST_F(ProxyConfigTest, IniWithoutByteOrderMarkKeepsItsFirstLine) {
  Write("tarnwick.ini", "[Option]\nRedirectUrl=http://r/\n");
  m_config.Load();
  EXPECT_EQ(m_config.m_lists.m_strRedirectUrl.str(), "http://r/");
}

// A portable installation has its ini file in the program's folder, a
// packaged one in the user's: relative names follow the ini file, wherever
// the program and the current directory are.
TEST_F(ProxyConfigTest, RelativePathsAreFoundInTheIniFilesFolder) {
  // The same name also exists in the program's folder with a different entry, so the loaded entry
  // shows which folder the name was resolved against.
  const std::string name = "proxy_config_test_relative_list.txt";
  Write(name, "beside.example\n");
  ASSERT_TRUE(WriteStringToFile(GetModuleDir() + name, "program.example\n", "wb"));
  Write("tarnwick.ini", kBom + "[Option]\nBlackHostFile=" + name + "\n");
  const fs::path before = fs::current_path();
  // Moving the current directory to "/" ensures it cannot be the folder that supplies the file.
  fs::current_path("/");
  std::vector<std::string> problems;
  m_config.Load(&problems);
  // The program-folder file is removed and the directory restored before the expectations run, so
  // a failing check leaves nothing behind.
  fs::remove(GetModuleDir() + name);
  fs::current_path(before);
  EXPECT_EQ(m_config.m_lists.m_setBlackHost.Entries(), Entries{"beside.example"});
  // ConfigDir ends in a separator; m_dir / "" produces the same trailing "/".
  EXPECT_EQ(m_config.ConfigDir(), (m_dir / "").string());
  // A relative name found beside the ini file raises no problem.
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// A reload keeps a list or script whose file has gone missing, but empties a list whose file
// exists with no entries. It never touches the paused flag or the temporary white hosts.
TEST_F(ProxyConfigTest, ReloadKeepsMissingListsPausedFlagAndTemporaryWhiteHosts) {
  Write("black.txt", "one.com\ntwo.com\n");
  Write("white.txt", "w.com\n");
  Write("tarnwick.ini", kBom + "[Option]\nBlackHostFile=" + Path("black.txt") + "\nWhiteHostFile=" +
                            Path("white.txt") + "\nInjectJsFile=" + Path("inject.js") + "\n");
  Write("inject.js", "<s>1</s>");
  m_config.Load();
  {
    // These two fields are changed under m_lock, the way a command changes them.
    CLockRerav guard(m_config.m_lock);
    m_config.m_bPaused = 1;
    m_config.m_lists.m_setTmpWhiteHost.Insert("Tmp.Example");
  }
  fs::remove(Path("black.txt"));
  fs::remove(Path("inject.js"));
  // Three newlines make the file exactly 3 bytes, just enough to pass LoadList's shortest-file
  // check; the file has no entries.
  Write("white.txt", "\n\n\n");
  m_config.Load();
  // The missing black list keeps the entries it had before the reload.
  EXPECT_EQ(m_config.m_lists.m_setBlackHost.Entries(), (Entries{"one.com", "two.com"}));
  EXPECT_TRUE(m_config.m_lists.m_setWhiteHost.empty()) << "three newlines empty a list";
  EXPECT_EQ(m_config.m_lists.m_strInjectJs.str(), "<s>1</s>");
  EXPECT_EQ(m_config.m_bPaused, 1);
  // The temporary host stays as inserted, with its original case, since Load never rebuilds this
  // set.
  EXPECT_EQ(m_config.m_lists.m_setTmpWhiteHost.Entries(), Entries{"Tmp.Example"});
}

// What a load would pass over in silence: each row one configuration, with
// every problem it must find, in order.
TEST_F(ProxyConfigTest, ProblemsOfAConfiguration) {
  CBase64 base64;
  Write("black.txt", "black.example\n");
  Write("extra.txt", base64.Encode("extra.example") + "\n");
  Write("inject.js", "<script>marked()</script>");
  // A folder where a file belongs can't be read, even by root.
  fs::create_directories(m_dir / "folder.txt");
  const std::string ini = Path("tarnwick.ini");
  const std::string black = "BlackHostFile=" + Path("black.txt") + "\n";
  // Each row gives one ini file and the exact problems expected, in order. The rows show several
  // rules: names match without regard to case or surrounding spaces; a repeated key or section is
  // reported once, under the name as written the second time; a comment after a switch is part of
  // its value; empty keys name no file; foreign sections and comments are ignored.
  const struct {
    const char* name;
    const char* ini;  // null: no ini file; "/": a folder in its place
    std::string text;
    std::vector<std::string> problems;
  } rows[] = {
      {"clean",
       "",
       "[Option]\n" + black + "InjectJsFile=" + Path("inject.js") +
           "\nRedirectUrl=http://b/\n[Extra]\nWhiteHostFile=" + Path("extra.txt") +
           "\n[Https]\nEnabled=1\nIntercept=0\n[Limits]\nMaxConnections=64\n",
       {}},
      {"missing ini", nullptr, "", {"ini file " + ini + ": missing"}},
      {"unreadable ini", "/", "", {"ini file " + ini + ": can't be read"}},
      {"missing list file",
       "",
       "[Option]\nBlackHostFile=" + Path("gone.txt") + "\n",
       {"[Option] BlackHostFile " + Path("gone.txt") + ": missing"}},
      {"unreadable list file",
       "",
       "[Option]\n" + black + "[Extra]\nDangerUrlFile=" + Path("folder.txt") + "\n",
       {"[Extra] DangerUrlFile " + Path("folder.txt") + ": can't be read"}},
      {"missing GIF and script",
       "",
       "[Option]\nDangerShowGifFile=" + Path("gone.gif") + "\nInjectJsFile=" + Path("gone.js") +
           "\n",
       {"[Option] DangerShowGifFile " + Path("gone.gif") + ": missing",
        "[Option] InjectJsFile " + Path("gone.js") + ": missing"}},
      {"unknown key in Option",
       "",
       "[Option]\n" + black + "BlackHostFiles=" + Path("black.txt") + "\n",
       {"[Option] BlackHostFiles: unknown key"}},
      {"unknown key in Extra",
       "",
       "[Extra]\nBlackHost=" + Path("extra.txt") + "\n",
       {"[Extra] BlackHost: unknown key"}},
      {"unknown keys in Https and Limits",
       "",
       "[Https]\nEnable=1\n[Limits]\nMaxClients=9\n",
       {"[Https] Enable: unknown key", "[Limits] MaxClients: unknown key"}},
      {"empty keys name no file",
       "",
       "[Option]\nWhiteHostFile=\nBlackHostFile=\nBlackUrlFile=\nDangerHostFile=\n"
       "DangerUrlFile=\nDangerImgUrlFile=\nDangerShowGifFile=\nInjectJsFile=\nRedirectUrl=\n"
       "DangerRedirectUrl=\nallow_visit_danger=on\n[Extra]\nWhiteHostFile=\nBlackHostFile=\n"
       "BlackUrlFile=\nDangerHostFile=\nDangerUrlFile=\nDangerImgUrlFile=\n",
       {}},
      {"names compare as the profile functions compare them",
       "",
       "[ option ]\n  blackhostfile = " + Path("black.txt") + "\nREDIRECTURL=http://b/\n",
       {}},
      {"a key given twice",
       "",
       "[Option]\n" + black + black,
       {"[Option] BlackHostFile: given again, only the first counts"}},
      {"a section given twice",
       "",
       "[Option]\n" + black + "[Extra]\n[option]\n" + black,
       {"[option]: given again, only the first counts"}},
      {"a comment after a switch's value is part of the value",
       "",
       "[Https]\nEnabled=1     ; the registration names https too\nIntercept=on\n",
       {"[Https] Enabled=1     ; the registration names https too: neither 1 (on) nor 0 (off), "
        "read as off",
        "[Https] Intercept=on: neither 1 (on) nor 0 (off), read as off"}},
      {"switches off by 0 or by nothing", "", "[Https]\nEnabled=0\nIntercept=\n", {}},
      {"other sections and lines are not ours",
       "",
       "; a comment\n[Notes]\nanything=1\n[Option]\n" + black,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all also clears a folder left in the ini file's place by the "unreadable ini" row.
    fs::remove_all(ini);
    if (row.ini != nullptr && std::string(row.ini) == "/") {
      fs::create_directories(ini);
    } else if (row.ini != nullptr) {
      Write("tarnwick.ini", kBom + row.text);
    }
    // A fresh object for each row, so nothing from an earlier row's load affects which problems
    // are found.
    CProxyConfig config;
    config.m_strIniFile = ini;
    config.m_strWorkIniFile = Path("work.ini");
    // Seeding the vector shows that Load replaces its contents rather than appending to them.
    std::vector<std::string> problems = {"left over"};
    config.Load(&problems);
    EXPECT_EQ(problems, row.problems);
  }
}

// The problems are trace lines at the start and at every update, the same
// a check is given.
TEST_F(ProxyConfigTest, ProblemsAreTracedAtEveryLoad) {
  // This ini file has one unknown key (Colour) and one missing named file, giving two problems.
  Write("black.txt", "black.example\n");
  Write("tarnwick.ini", kBom + "[Option]\nBlackHostFile=" + Path("black.txt") +
                            "\nColour=red\n[Extra]\nWhiteHostFile=" + Path("gone.txt") + "\n");
  std::vector<std::string> problems;
  m_config.Load(&problems);
  ASSERT_EQ(problems.size(), 2u);
  std::string expected;
  // Without pProblems, each problem is traced as "CProxyConfig::Load() - " followed by the same
  // text, one line each.
  for (const std::string& problem : problems)
    expected += "CProxyConfig::Load() - " + problem + "\n";
  // The same lines appear on both the first load and a reload; problems are not traced only once.
  for (const char* load : {"start", "update"}) {
    ::testing::internal::CaptureStderr();
    m_config.Load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << load;
  }
  // Once mended, an update says nothing; what the lists held stays as the
  // design has it.
  Write("tarnwick.ini", kBom + "[Option]\nBlackHostFile=" + Path("black.txt") + "\n");
  ::testing::internal::CaptureStderr();
  // Once the ini file is fixed, the load traces nothing, and the black list is loaded normally.
  m_config.Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m_config.m_lists.m_setBlackHost.Entries(), Entries{"black.example"});
}

// allow_visit_danger is saved and reloaded. The temporary white hosts are neither written by Save
// nor cleared by it.
TEST_F(ProxyConfigTest, AllowAndForbidAreSaved) {
  m_config.Load();
  {
    CLockRerav guard(m_config.m_lock);
    // The host is inserted and cleared again before Save, so the set is empty when it is saved.
    m_config.m_lists.m_setTmpWhiteHost.Insert("a.com");
    m_config.m_lists.m_strAllowVisitDanger = "off";
    m_config.m_lists.m_setTmpWhiteHost.Clear();
    m_config.Save();  // under the lock, as the commands call it
  }
  EXPECT_EQ(IniValue("Option", "allow_visit_danger"), "off");
  EXPECT_TRUE(m_config.m_lists.m_setTmpWhiteHost.empty());
  {
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_setTmpWhiteHost.Insert("b.com");
    m_config.m_lists.m_strAllowVisitDanger = "on";
    m_config.Save();
  }
  EXPECT_EQ(IniValue("Option", "allow_visit_danger"), "on");
  // Save leaves the temporary set as it was, so "b.com" is still present afterwards.
  EXPECT_EQ(m_config.m_lists.m_setTmpWhiteHost.Entries(), Entries{"b.com"});
  // The reload reads "on" back from the file that Save wrote.
  m_config.Load();
  EXPECT_EQ(m_config.m_lists.m_strAllowVisitDanger.str(), "on");
}

TEST_F(ProxyConfigTest, SnapshotFollowsEveryChange) {
  const auto first = m_config.Snapshot();
  // While m_lists is unchanged, Snapshot hands back the same shared object, so taking one costs
  // only a reference count.
  EXPECT_EQ(m_config.Snapshot(), first) << "nothing changed: the same snapshot";
  {
    CLockRerav guard(m_config.m_lock);
    // Any change made under m_lock makes the next Snapshot build a new copy.
    m_config.m_lists.m_setTmpWhiteHost.Insert("t.com");
  }
  const auto second = m_config.Snapshot();
  EXPECT_NE(second, first);
  EXPECT_TRUE(MatchDomain(second->m_setTmpWhiteHost, "t.com"));
  // A snapshot already handed out never sees later changes.
  EXPECT_FALSE(MatchDomain(first->m_setTmpWhiteHost, "t.com")) << "an old snapshot never changes";
  {
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_strAllowVisitDanger = "off";
  }
  // A change to a scalar field also gives a new snapshot.
  EXPECT_EQ(m_config.Snapshot()->m_strAllowVisitDanger.str(), "off");
}

// When the working copy can't be written or read back, Save leaves the ini file byte for byte, for
// both a path in a missing folder and an empty path.
TEST_F(ProxyConfigTest, SaveNeverEmptiesTheIniFile) {
  const std::string ini = kBom + "[Option]\r\nRedirectUrl=http://keep/\r\n";
  Write("tarnwick.ini", ini);
  m_config.Load();
  m_config.m_strWorkIniFile = Path("no/such/folder/work.ini");
  m_config.Save();
  EXPECT_EQ(Read("tarnwick.ini"), ini);
  m_config.m_strWorkIniFile.clear();
  m_config.Save();
  EXPECT_EQ(Read("tarnwick.ini"), ini);
  // No temporary ".new" file is left next to the ini file either.
  EXPECT_FALSE(fs::exists(Path("tarnwick.ini.new")));
}

// A start that can't read the ini file (its mode) works from defaults, but
// must not write them over the user's file.
TEST_F(ProxyConfigTest, SaveKeepsAnIniFileItCouldNotRead) {
  // Root can read a file with no permission bits, so the unreadable case can't be set up as root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  const std::string ini =
      kBom + "; mine\r\n[Option]\r\nRedirectUrl=http://keep/\r\n[Https]\r\nEnabled=1\r\n";
  Write("tarnwick.ini", ini);
  // With no permissions, Load can't read the file and falls back to defaults.
  fs::permissions(Path("tarnwick.ini"), fs::perms::none);
  m_config.Load();
  m_config.Save();
  // Permissions are restored before reading, so the comparison and TearDown can both access the
  // file.
  fs::permissions(Path("tarnwick.ini"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Read("tarnwick.ini"), ini);
}

// Requests take snapshots and match while reloads and commands change the
// configuration: every snapshot is whole (run under ThreadSanitizer too).
TEST_F(ProxyConfigTest, SnapshotsDuringReloadsAndCommands) {
  // Both lists are loaded by every reload and contain the same entries each time, so any snapshot
  // that lacks an entry would be a half-applied reload.
  Write("black.txt", "a.com\nb.com\n");
  Write("url.txt", "/ads/\n");
  Write("tarnwick.ini", kBom + "[Option]\nBlackHostFile=" + Path("black.txt") +
                            "\nBlackUrlFile=" + Path("url.txt") + "\n");
  m_config.Load();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> requests;
  // Three threads act as requests, taking and copying snapshots until stopped.
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&] {
      while (!stop) {
        int paused = 0;
        // Copying the whole snapshot reads every list while reloads run. The paused flag is read
        // under the same hold of m_lock as the snapshot.
        const CFilterLists snapshot = *m_config.Snapshot(&paused);
        // Commands only ever write 0 or 1, so any other value would be a torn read. "x.a.com" is
        // expected to match through the domain rule for "a.com".
        if (paused != 0 && paused != 1) ++torn;
        // The two lists are always loaded together with both hosts.
        if (!MatchDomain(snapshot.m_setBlackHost, "x.a.com") ||
            !MatchDomain(snapshot.m_setBlackHost, "b.com") ||
            !MatchSubstring(snapshot.m_setBlackUrl, "http://h/ads/1")) {
          ++torn;
        }
      }
    });
  }
  // This thread acts as the commands: it toggles the paused flag and inserts up to 50 distinct
  // temporary hosts. Every tenth pass it clears them and calls Save under m_lock, while Load runs
  // on the main thread; this relies on m_fileMutex always being taken after m_lock.
  std::thread commands([&] {
    for (int i = 0; !stop; ++i) {
      CLockRerav guard(m_config.m_lock);
      m_config.m_bPaused = i % 2;
      m_config.m_lists.m_setTmpWhiteHost.Insert("h" + std::to_string(i % 50) + ".com");
      if (i % 10 == 0) {
        m_config.m_lists.m_setTmpWhiteHost.Clear();
        m_config.Save();
      }
    }
  });
  // Thirty reloads on the main thread overlap with the readers and the commands before everything
  // is stopped.
  for (int i = 0; i < 30; ++i) m_config.Load();
  stop = true;
  for (auto& thread : requests) thread.join();
  commands.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace

// [Service] and [Protect]: read at every load, written never; each value
// that names no port or no account is a problem and is left out, and the
// rest still counts.
TEST_F(ProxyConfigTest, ServiceAndProtectKeys) {
  using Uids = std::vector<uint32_t>;
  using Ports = std::vector<uint16_t>;
  // An empty Accounts list and a default of [443] for ConnectPorts apply when nothing is given.
  // Accounts are trimmed, "root" resolves to uid 0, and duplicates and empty items are dropped,
  // with the rest kept in sorted order; ConnectPorts is sorted too. 4294967295 is (uid_t)-1 and
  // 99999999999 overflows, so both are rejected. Problems come in the order [Service] then
  // [Protect], whatever their order in the file.
  const struct {
    const char* name;
    const char* keys;  // the ini's [Service] and [Protect] lines
    uint16_t port;
    Uids uids;
    Ports connectPorts;
    std::vector<std::string> problems;
    // Defaults to off, so only the rows that set it need to give it.
    bool strict = false;
  } rows[] = {
      {"none given", "", kDefaultServicePort, {}, {443}, {}},
      {"strict", "[Protect]\nStrict=1\n", kDefaultServicePort, {}, {443}, {}, true},
      {"strict off by 0", "[Protect]\nStrict=0\n", kDefaultServicePort, {}, {443}, {}},
      {"strict as a word is off, and said", "[Protect]\nStrict=yes\n", kDefaultServicePort, {},
       {443}, {"[Protect] Strict=yes: neither 1 (on) nor 0 (off), read as off"}},
      {"all given", "[Service]\nPort= 8130 \n[Protect]\nAccounts=1002, root ,1001,1002,,\n"
                    "ConnectPorts=8443,443\n",
       8130, {0, 1001, 1002}, {443, 8443}, {}},
      {"port 0", "[Service]\nPort=0\n", kDefaultServicePort, {}, {443},
       {"[Service] Port=0: not a port from 1 to 65535, 3130 used"}},
      {"port too large", "[Service]\nPort=65536\n", kDefaultServicePort, {}, {443},
       {"[Service] Port=65536: not a port from 1 to 65535, 3130 used"}},
      {"port not a number", "[Service]\nPort=31x\n", kDefaultServicePort, {}, {443},
       {"[Service] Port=31x: not a port from 1 to 65535, 3130 used"}},
      {"an unknown name skipped", "[Protect]\nAccounts=no-such-account-ombrel, 1005\n",
       kDefaultServicePort, {1005}, {443},
       {"[Protect] Accounts: no account no-such-account-ombrel, skipped"}},
      {"(uid_t)-1 is no uid", "[Protect]\nAccounts=4294967295,99999999999\n", kDefaultServicePort,
       {}, {443},
       {"[Protect] Accounts: 4294967295 is no uid, skipped",
        "[Protect] Accounts: 99999999999 is no uid, skipped"}},
      {"a bad CONNECT port skipped", "[Protect]\nConnectPorts=22x, 443,0\n",
       kDefaultServicePort, {}, {443},
       {"[Protect] ConnectPorts: 22x is not a port from 1 to 65535, skipped",
        "[Protect] ConnectPorts: 0 is not a port from 1 to 65535, skipped"}},
      {"no CONNECT port left keeps 443", "[Protect]\nConnectPorts=,\n", kDefaultServicePort, {},
       {443}, {}},
      {"a misspelt key", "[Protect]\nAcounts=1001\n[Service]\nPorts=1\n", kDefaultServicePort, {},
       {443}, {"[Service] Ports: unknown key", "[Protect] Acounts: unknown key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ini = kBom + "[Option]\nRedirectUrl=http://b/\n" + row.keys;
    Write("tarnwick.ini", ini);
    std::vector<std::string> problems;
    // The per-user mode returns true even when there are problems.
    EXPECT_TRUE(m_config.Load(&problems));
    EXPECT_EQ(problems, row.problems);
    EXPECT_EQ(m_config.m_nServicePort, row.port);
    EXPECT_EQ(m_config.m_bProtectStrict, row.strict);
    const auto lists = m_config.Snapshot();
    EXPECT_EQ(lists->m_vecProtectedUids, row.uids);
    EXPECT_EQ(lists->m_vecConnectPorts, row.connectPorts);
    // Never written, and kept as the user wrote them.
    m_config.Save();
    // Save keeps either section only if the user wrote it, and never adds one.
    const std::string saved = Read("tarnwick.ini");
    EXPECT_EQ(saved.find("[Service]") != std::string::npos,
              std::string(row.keys).find("[Service]") != std::string::npos);
    EXPECT_EQ(saved.find("[Protect]") != std::string::npos,
              std::string(row.keys).find("[Protect]") != std::string::npos);
  }
}

// [Log]: the default of Decisions depends on the mode (the service logs
// refusals unless told otherwise); a value a key does not take is said and
// leaves the default; the section is never written.
TEST_F(ProxyConfigTest, LogKeys) {
  // MaxSizeMB takes 0 to 1048576 and KeepDays takes 1 to 3660. The words taken by Decisions are
  // case-sensitive ("ALL" is rejected) but trimmed (" off " is accepted).
  const struct {
    const char* name;
    const char* keys;
    bool systemMode;
    EDecisionLogMode decisions;
    uint32_t maxSizeMB;
    uint32_t keepDays;
    std::vector<std::string> problems;
  } rows[] = {
      {"none given, per user", "", false, EDLM_OFF, 10, 30, {}},
      {"none given, the service", "", true, EDLM_REFUSED, 10, 30, {}},
      {"all given", "[Log]\nDecisions=all\nMaxSizeMB= 0 \nKeepDays=1\n", false, EDLM_ALL, 0, 1, {}},
      {"off for the service", "[Log]\nDecisions= off \n", true, EDLM_OFF, 10, 30, {}},
      {"refused per user", "[Log]\nDecisions=refused\n", false, EDLM_REFUSED, 10, 30, {}},
      {"a word it does not take keeps the service's default",
       "[Log]\nDecisions=ALL\n", true, EDLM_REFUSED, 10, 30,
       {"[Log] Decisions=ALL: neither off, refused nor all, refused used"}},
      {"a word it does not take keeps the per-user default", "[Log]\nDecisions=yes\n", false,
       EDLM_OFF, 10, 30, {"[Log] Decisions=yes: neither off, refused nor all, off used"}},
      {"numbers out of range", "[Log]\nMaxSizeMB=-1\nKeepDays=0\n", false, EDLM_OFF, 10, 30,
       {"[Log] MaxSizeMB=-1: not a whole number from 0 to 1048576, 10 used",
        "[Log] KeepDays=0: not a whole number from 1 to 3660, 30 used"}},
      {"numbers too large or not numbers", "[Log]\nMaxSizeMB=1048577\nKeepDays=7d\n", false,
       EDLM_OFF, 10, 30,
       {"[Log] MaxSizeMB=1048577: not a whole number from 0 to 1048576, 10 used",
        "[Log] KeepDays=7d: not a whole number from 1 to 3660, 30 used"}},
      {"a misspelt key", "[Log]\nDecision=all\n", false, EDLM_OFF, 10, 30,
       {"[Log] Decision: unknown key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      CLockRerav guard(m_config.m_lock);
      // The mode is set before Load, since Load picks the default of Decisions from it.
      m_config.m_lists.m_bSystemMode = row.systemMode;
    }
    Write("tarnwick.ini", kBom + "[Option]\nRedirectUrl=http://b/\n" + row.keys);
    std::vector<std::string> problems;
    EXPECT_TRUE(m_config.Load(&problems));
    EXPECT_EQ(problems, row.problems);
    EXPECT_EQ(m_config.Snapshot()->m_eDecisionLog, row.decisions);
    EXPECT_EQ(m_config.m_nLogMaxSizeMB, row.maxSizeMB);
    EXPECT_EQ(m_config.m_nLogKeepDays, row.keepDays);
    // Only the per-user mode saves; the service never rewrites its ini file.
    if (!row.systemMode) {
      m_config.Save();
      EXPECT_EQ(Read("tarnwick.ini").find("[Log]") != std::string::npos,
                std::string(row.keys).find("[Log]") != std::string::npos);
    }
  }
}

// The service fails closed: a named file it can't read stops a start and
// leaves everything in force at a reload (the per-user proxy keeps what it
// can and loads the rest); it never rewrites root's ini file.
TEST_F(ProxyConfigTest, SystemModeRefusesALoadWithAnUnreadableFile) {
  Write("black.txt", "black.example\n");
  Write("white.txt", "white.example\n");
  // The list names are relative, so they resolve against the ini file's folder.
  const std::string good = kBom + "[Option]\nBlackHostFile=black.txt\nWhiteHostFile=white.txt\n" +
                           "[Protect]\nAccounts=1001\n";
  m_config.m_lists.m_bSystemMode = true;
  std::string fatal = "left over";
  std::vector<std::string> problems;
  // In system mode, a missing ini file makes the load return false. The problem also goes to
  // fatal, replacing the seeded text.
  EXPECT_FALSE(m_config.Load(&problems, &fatal)) << "no ini file";
  EXPECT_EQ(fatal, "ini file " + Path("tarnwick.ini") + ": missing");
  EXPECT_EQ(problems, std::vector<std::string>{fatal});

  Write("tarnwick.ini", good);
  // A successful load clears fatal to an empty string.
  EXPECT_TRUE(m_config.Load(&problems, &fatal));
  EXPECT_EQ(fatal, "");

  const struct {
    const char* name;
    std::function<void()> breakIt;
    std::string fatal;
  } rows[] = {
      {"a list gone", [&] { fs::remove(Path("black.txt")); },
       "[Option] BlackHostFile " + Path("black.txt") + ": missing"},
      {"a folder in a list's place",
       [&] {
         fs::remove(Path("black.txt"));
         fs::create_directories(Path("black.txt"));
       },
       "[Option] BlackHostFile " + Path("black.txt") + ": can't be read"},
      {"the ini file gone", [&] { fs::remove(Path("tarnwick.ini")); },
       "ini file " + Path("tarnwick.ini") + ": missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a good state that has been loaded and accepted.
    Write("tarnwick.ini", good);
    fs::remove_all(Path("black.txt"));
    Write("black.txt", "black.example\n");
    Write("white.txt", "white.example\n");
    ASSERT_TRUE(m_config.Load(&problems, &fatal));
    // The reload that is refused also changes a list that can be read and
    // the accounts: neither may take effect.
    Write("tarnwick.ini", good + "ConnectPorts=8443\n");
    // This load also changes a readable list and [Protect]. Because the load is refused, neither
    // change may take effect, even in the working copy.
    Write("white.txt", "other.example\n");
    row.breakIt();
    EXPECT_FALSE(m_config.Load(&problems, &fatal));
    EXPECT_EQ(fatal, row.fatal);
    const auto lists = m_config.Snapshot();
    // Everything in force stays exactly as the last accepted load left it.
    EXPECT_EQ(lists->m_setBlackHost.Entries(), Entries{"black.example"});
    EXPECT_EQ(lists->m_setWhiteHost.Entries(), Entries{"white.example"});
    EXPECT_EQ(lists->m_vecProtectedUids, std::vector<uint32_t>{1001});
    EXPECT_EQ(lists->m_vecConnectPorts, std::vector<uint16_t>{443});
    // What the working copy holds is what is in force.
    EXPECT_EQ(platform::GetPrivateProfileString("Protect", "ConnectPorts", "<absent>",
                                                Path("work.ini")),
              "<absent>");
  }

  Write("tarnwick.ini", good);
  fs::remove_all(Path("black.txt"));
  Write("black.txt", "black.example\n");
  ASSERT_TRUE(m_config.Load(&problems, &fatal));
  {
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_strAllowVisitDanger = "off";
  }
  m_config.Save();
  // In system mode, Save leaves root's ini file byte for byte, even after a command has changed a
  // value.
  EXPECT_EQ(Read("tarnwick.ini"), good) << "root's ini file is never rewritten";

  // The per-user proxy loads what it can.
  m_config.m_lists.m_bSystemMode = false;
  // In per-user mode, the white list loads its new entry while the missing black list keeps its
  // old one.
  Write("white.txt", "other.example\n");
  fs::remove(Path("black.txt"));
  // The result is true even though fatal is set: per-user mode reports the missing file but does
  // not refuse the load.
  EXPECT_TRUE(m_config.Load(&problems, &fatal));
  EXPECT_NE(fatal, "") << "still named, though not refused";
  EXPECT_EQ(m_config.Snapshot()->m_setWhiteHost.Entries(), Entries{"other.example"});
}
