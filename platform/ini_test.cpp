/*
 * Tests the ini functions against real files in a fresh temporary folder made for each test.
 * Table-driven cases cover reading and writing, comparing whole file bytes, so line ends and
 * untouched lines are checked as well as values. Further tests cover the name listings, missing
 * files and folders, permission bits, the profile-file wrappers and concurrent writers. Every
 * write test also counts the folder's entries, because a leftover temporary file from the replace
 * step would show up there as a second entry.
 */
#include "platform/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// "中文" in CP936.
const std::string kGbk = "\xD6\xD0\xCE\xC4";

class IniTest : public testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX of `pattern` in place. A failed ASSERT here stops the
  // test before it can touch a file.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ini_test_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern + "/";
    m_file = m_dir + "settings.ini";
  }
  void TearDown() override {
    // The profile file is process-wide state, so it is cleared before its folder is removed; a
    // later test then never writes into a deleted folder.
    SetProfileFile("");
    fs::remove_all(m_dir);
  }

  // Binary mode keeps "\n" and "\r\n" exactly as written. The temporary stream closes at the end
  // of the statement, so the file is complete before the call under test reads it.
  void Put(const std::string& text) { std::ofstream(m_file, std::ios::binary) << text; }
  std::string Content() const {
    std::ifstream in(m_file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // After any successful write this must be 1, the ini file alone; a second entry means a
  // temporary file was left behind.
  size_t EntryCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), {}));
  }

  std::string m_dir;   // ends in "/"; ASCII, so the same in ANSI and UTF-8
  std::string m_file;  // inside m_dir
};

TEST_F(IniTest, ReadCases) {
  struct Case {
    const char* name;
    std::string text, section, key, expected;
  } cases[] = {
      {"plain", "[Option]\r\nWhiteHostFile=white.txt\r\n", "Option", "WhiteHostFile", "white.txt"},
      {"section case", "[OPTION]\nk=1\n", "option", "k", "1"},
      {"key case", "[Option]\nWhiteHostFile=w\n", "Option", "WHITEHOSTFILE", "w"},
      {"first section wins", "[A]\nk=1\n[B]\nk=2\n[a]\nk=3\n", "a", "k", "1"},
      {"later same section unseen", "[A]\nk=1\n[B]\nk=2\n[a]\nj=3\n", "A", "j", "DEF"},
      {"first key wins", "[A]\nk=1\nK=2\n", "A", "k", "1"},
      {"blanks around names", "  [ A ]\t\n\t k \t= v 1 \t\n", "A", "k", "v 1"},
      {"caller names trimmed", "[A]\nk=1\n", " A\t", " k ", "1"},
      {"double quotes", "[A]\nk= \"x y\" \n", "A", "k", "x y"},
      {"single quotes", "[A]\nk='x'\n", "A", "k", "x"},
      {"quoted blanks kept", "[A]\nk=\" x \"\n", "A", "k", " x "},
      {"unmatched quotes", "[A]\nk=\"x'\n", "A", "k", "\"x'"},
      {"lone quote", "[A]\nk=\"\n", "A", "k", "\""},
      {"empty value", "[A]\nk=\n", "A", "k", ""},
      {"equals in value", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"missing section", "[A]\nk=1\n", "B", "k", "DEF"},
      {"missing key", "[A]\nk=1\n", "A", "j", "DEF"},
      {"empty key", "[A]\n=1\n", "A", "", "DEF"},
      {"key outside any section", "k=1\n[A]\nj=2\n", "A", "k", "DEF"},
      {"key of next section", "[A]\n[B]\nk=1\n", "A", "k", "DEF"},
      {"comment is no key", "[A]\n;k=1\n k=2\n", "A", "k", "2"},
      {"line without equals", "[A]\nk\nk=2\n", "A", "k", "2"},
      {"text after section", "[A] ; note\nk=1\n", "A", "k", "1"},
      {"bracket without close", "[A]\n[k=1\n", "A", "[k", "1"},
      {"LF", "[A]\nk=v\n", "A", "k", "v"},
      {"CRLF", "[A]\r\nk=v\r\n", "A", "k", "v"},
      {"no final line end", "[A]\r\nk=v", "A", "k", "v"},
      {"CR only is one line", "[A]\rk=v\r", "A", "k", "DEF"},
      {"CR inside a line kept", "[A]\nk=a\rb\r\n", "A", "k", "a\rb"},
      {"NUL byte kept", std::string("[A]\nk=a\0b\n", 9), "A", "k", std::string("a\0b", 3)},
      {"GBK value", "[A]\nk=" + kGbk + ".txt\n", "A", "k", kGbk + ".txt"},
      {"GBK section", "[" + kGbk + "]\nk=1\n", kGbk, "k", "1"},
      // 81 41 and 81 61 are two different double-byte characters.
      {"trail byte not folded", "[A]\n\x81\x41=1\n", "A", "\x81\x61", "DEF"},
      {"empty file", "", "A", "k", "DEF"},
  };
  // Every case overwrites the same file, so no case depends on what an earlier one wrote. Example
  // "CR only is one line": with no LF the whole text is one line, parsed as a section named "A"
  // (text after the last "]" ignored), so key k is never found and the default comes back.
  for (const Case& c : cases) {
    Put(c.text);
    EXPECT_EQ(c.expected, GetPrivateProfileString(c.section, c.key, "DEF", m_file)) << c.name;
  }
}

// The listings see the lines the readers see: every section line, and the
// key lines of the first matching section, so a key or section written
// twice shows twice though only its first line is read.
TEST_F(IniTest, NamesAreListedAsTheReadersSeeThem) {
  // The file holds a key before any section, a comment, a line without "=", a second spelling of
  // the same key, and a later section matching "option". Only the first [Option] section's key
  // lines are listed, in file order.
  Put("k0=1\n[Option]\n WhiteHostFile = w\n;Colour=red\nline\nwhitehostfile=x\n[Extra]\nk=1\n"
      "[OPTION]\nLater=1\n");
  EXPECT_EQ((std::vector<std::string>{"Option", "Extra", "OPTION"}),
            GetPrivateProfileSectionNames(m_file));
  EXPECT_EQ((std::vector<std::string>{"WhiteHostFile", "whitehostfile"}),
            GetPrivateProfileKeyNames(" option ", m_file));
  EXPECT_TRUE(GetPrivateProfileKeyNames("None", m_file).empty());
  EXPECT_TRUE(GetPrivateProfileSectionNames(m_dir + "missing.ini").empty());
  EXPECT_TRUE(ProfileNamesEqual(" Option\t", "OPTION"));
  EXPECT_FALSE(ProfileNamesEqual("\x81\x41", "\x81\x61"));  // two GBK characters
}

TEST_F(IniTest, ReadMissingFileGivesDefault) {
  EXPECT_EQ("on", GetPrivateProfileString("Option", "allow_visit_danger", "on", m_file));
  EXPECT_EQ("on", GetPrivateProfileString("Option", "k", "on", m_dir + "none/x.ini"));
  // A folder passed as the file cannot be read as one, so its default comes back just like for a
  // missing file.
  EXPECT_EQ("on", GetPrivateProfileString("Option", "k", "on", m_dir));  // a folder
}

TEST_F(IniTest, WriteCases) {
  struct Case {
    const char* name;
    std::string before, section, key, value, after;
  } cases[] = {
      {"replace keeps other lines and line ends",
       "; head\r\n[Option]\r\nA=1\nB=2\r\n[Extra]\r\nB=3\r\n", "Option", "b", "9",
       "; head\r\n[Option]\r\nA=1\nb=9\r\n[Extra]\r\nB=3\r\n"},
      {"replace first of repeated section and key", "[A]\nk=1\nk=2\n[a]\nk=3\n", "a", "K", "X",
       "[A]\nK=X\nk=2\n[a]\nk=3\n"},
      {"replace line with blanks", "[A]\n  k = \"1\" \t\n", "A", "k", "2", "[A]\nk=2\n"},
      {"replace last line without line end", "[A]\nk=1", "A", "k", "2", "[A]\nk=2"},
      {"append key to middle section", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "A", "k", "v",
       "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\ny=2\r\n"},
      {"append key after comment", "[A]\nx=1\n;k=1\n\n", "A", "k", "v",
       "[A]\nx=1\n;k=1\nk=v\r\n\n"},
      {"append key to empty section", "[A]\n\n[B]\n", "A", "k", "v", "[A]\nk=v\r\n\n[B]\n"},
      {"append key at end without line end", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\r\nk=v\r\n"},
      {"append key to header without line end", "[A]", "A", "k", "v", "[A]\r\nk=v\r\n"},
      {"key outside sections untouched", "k=1\n[A]\n", "A", "k", "v", "k=1\n[A]\nk=v\r\n"},
      {"append section", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n[B]\r\nk=v\r\n"},
      {"append section without line end", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\r\n[B]\r\nk=v\r\n"},
      {"append section to empty file", "", "Option", "k", "v", "[Option]\r\nk=v\r\n"},
      {"caller names trimmed", "[A]\nk=1\n", " A ", "\tk ", "2", "[A]\nk=2\n"},
      {"empty value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
      {"value bytes as given", "[A]\nk=1\n", "A", "k", " " + kGbk + "\r\"",
       "[A]\nk= " + kGbk + "\r\"\n"},
  };
  // Each case compares the complete file afterwards. Example "append key after comment": the
  // comment is the section's last non-blank line, so "k=v\r\n" goes right after it and the
  // trailing blank line stays below.
  for (const Case& c : cases) {
    Put(c.before);
    EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, m_file)) << c.name;
    EXPECT_EQ(c.after, Content()) << c.name;
    EXPECT_EQ(1u, EntryCount()) << c.name << ": temporary file left behind";
  }
}

TEST_F(IniTest, WriteRejectsWhatWouldNotReadBack) {
  const std::string before = "[A]\r\nk=1\r\n";
  struct Case {
    const char* name;
    std::string section, key, value;
  } cases[] = {
      {"empty key", "A", " ", "v"},
      {"equals in key", "A", "k=j", "v"},
      {"key like a section", "A", "[B]", "v"},
      {"key like a comment", "A", ";k", "v"},
      {"line feed in value", "A", "k", "v\n[B]\nk=2"},
      {"line feed in key", "A", "k\nj", "v"},
      {"line feed in section", "A\nB", "k", "v"},
  };
  // Each rejected write must leave the bytes as they were. The line-feed-in-value case would
  // otherwise add a [B] section of its own.
  for (const Case& c : cases) {
    Put(before);
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, m_file)) << c.name;
    EXPECT_EQ(before, Content()) << c.name;
  }
}

TEST_F(IniTest, WriteCreatesMissingFile) {
  // The value's "=" is kept, since a key line splits only at its first "=".
  ASSERT_TRUE(WritePrivateProfileString("Option", "RedirectUrl", "http://a/b?c=d", m_file));
  EXPECT_EQ("[Option]\r\nRedirectUrl=http://a/b?c=d\r\n", Content());
}

TEST_F(IniTest, WriteToMissingFolderFailsAndCreatesNothing) {
  // Reading the missing path counts as a missing file, but the write itself cannot succeed. The
  // test folder stays empty: neither the ini file nor a temporary one appears.
  EXPECT_FALSE(WritePrivateProfileString("Option", "k", "v", m_dir + "none/x.ini"));
  EXPECT_EQ(0u, EntryCount());
}

TEST_F(IniTest, WriteKeepsPermissionBits) {
  Put("[A]\nk=1\n");
  // 0640 is not a mode a new file would normally get, so the check shows that the replacing
  // temporary file took over the old file's mode bits.
  ASSERT_EQ(0, chmod(m_file.c_str(), 0640));
  ASSERT_TRUE(WritePrivateProfileString("A", "k", "2", m_file));
  struct stat info;
  ASSERT_EQ(0, stat(m_file.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
}

TEST_F(IniTest, RoundTripOfAllSettings) {
  const char* const option[] = {"WhiteHostFile",     "BlackHostFile",     "BlackUrlFile",
                                "DangerHostFile",    "DangerUrlFile",     "DangerImgUrlFile",
                                "DangerShowGifFile", "InjectJsFile",      "RedirectUrl",
                                "DangerRedirectUrl", "allow_visit_danger"};
  const char* const extra[] = {"WhiteHostFile",  "BlackHostFile", "BlackUrlFile",
                               "DangerHostFile", "DangerUrlFile", "DangerImgUrlFile"};
  SetProfileFile(m_file);
  EXPECT_EQ(m_file, GetProfileFile());
  // Two passes: the first adds every key, the second replaces them all.
  for (const std::string pass : {"1", "2"}) {
    for (const char* key : option)
      ASSERT_TRUE(WriteProfileString("Option", key, kGbk + pass + key)) << key;
    for (const char* key : extra)
      ASSERT_TRUE(WriteProfileString("Extra", key, "e\\" + kGbk + pass + key)) << key;
    for (const char* key : option)
      EXPECT_EQ(kGbk + pass + key, GetProfileString("Option", key, "")) << pass << key;
    for (const char* key : extra)
      EXPECT_EQ("e\\" + kGbk + pass + key, GetProfileString("Extra", key, "")) << pass << key;
  }
  const std::string text = Content();
  // 17 "=" means 11 Option keys plus 6 Extra keys, each written once, since no value contains "=".
  // 19 LFs means 2 section headers plus those 17 key lines. Duplicate lines or lost line ends
  // would change these counts.
  EXPECT_EQ(0u, text.find("[Option]\r\nWhiteHostFile="));
  EXPECT_NE(std::string::npos, text.find("\r\n[Extra]\r\nWhiteHostFile="));
  EXPECT_EQ(17, std::count(text.begin(), text.end(), '='));
  EXPECT_EQ(19, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(IniTest, NoProfileFile) {
  SetProfileFile("");
  EXPECT_EQ("d", GetProfileString("Option", "k", "d"));
  EXPECT_FALSE(WriteProfileString("Option", "k", "v"));
}

// The values contain "=" to show that a value keeps every "=" after the first one. Two threads
// share each section, so unserialised read-change-replace writes would drop keys.
TEST_F(IniTest, ConcurrentWritersKeepEveryKey) {
  SetProfileFile(m_file);
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string section = t % 2 == 0 ? "Option" : "Extra";
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
        EXPECT_TRUE(WriteProfileString(section, key, key + "=" + kGbk));
        EXPECT_EQ(key + "=" + kGbk, GetProfileString(section, key, ""));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The read-back uses lower-case section and key names and goes through the private function,
  // checking case-insensitive lookup and that every thread's key survived.
  for (int t = 0; t < kThreads; ++t) {
    const std::string section = t % 2 == 0 ? "option" : "extra";
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
      EXPECT_EQ("T" + std::to_string(t) + "K" + std::to_string(k) + "=" + kGbk,
                GetPrivateProfileString(section, key, "", m_file))
          << key;
    }
  }
  // Concurrent replaces must leave no temporary file behind.
  EXPECT_EQ(1u, EntryCount());
}

}  // namespace
}  // namespace platform
