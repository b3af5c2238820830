/*
 * Tests the kioslaverc editor and its file functions. A table of input texts and requested values
 * checks EditKioslavercText byte for byte. A round trip checks that values read with
 * KioslavercValue and handed back restore the original text. A fixture with a private config
 * folder and no session bus checks the path, the KDE test, the reading of a missing file, and that
 * writes replace the file by rename while keeping its mode.
 */
#include "platform/kioslaverc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(KioslavercTest, EditCases) {
  // An empty optional; a key mapped to it has its line removed from the group.
  const std::optional<std::string> kRemove;
  // Each case carries a name, which is streamed into the failing expectation so the broken case
  // can be identified.
  struct Case {
    const char* name;
    std::string text;
    DesktopProxyValues values;
    std::string expected;
  } cases[] = {
      {"empty file gets the group", "", {{"ProxyType", "1"}, {"httpProxy", "http://h 1"}},
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://h 1\n"},
      {"other groups stay, group appended after a line without end", "[General]\nfoo=bar",
       {{"ProxyType", "1"}}, "[General]\nfoo=bar\n[Proxy Settings]\nProxyType=1\n"},
      {"value replaced in place, blanks before = and CR kept",
       "[Proxy Settings]\r\nProxyType = 2\r\nProxy Config Script=x\r\n", {{"ProxyType", "1"}},
       "[Proxy Settings]\r\nProxyType =1\r\nProxy Config Script=x\r\n"},
      {"new key after the group's last key, before the next group",
       "[Proxy Settings]\nProxyType=2\n\n[Other]\nhttpProxy=keep\n", {{"httpProxy", "new"}},
       "[Proxy Settings]\nProxyType=2\nhttpProxy=new\n\n[Other]\nhttpProxy=keep\n"},
      {"new lines end as the group's lines do", "[Proxy Settings]\r\nProxyType=2\r\n",
       {{"httpProxy", "x"}, {"NoProxyFor", ""}},
       "[Proxy Settings]\r\nProxyType=2\r\nNoProxyFor=\r\nhttpProxy=x\r\n"},
      {"removed key drops its line only",
       "# comment\n[Proxy Settings]\nNoProxyFor=\nhttpProxy=x\n[Other]\nNoProxyFor=y\n",
       {{"NoProxyFor", kRemove}}, "# comment\n[Proxy Settings]\nhttpProxy=x\n[Other]\nNoProxyFor=y\n"},
      {"removing what is not there changes nothing", "[A]\nk=v\n", {{"httpProxy", kRemove}},
       "[A]\nk=v\n"},
      {"keys compare exactly", "[Proxy Settings]\nhttpproxy=a\n", {{"httpProxy", "b"}},
       "[Proxy Settings]\nhttpproxy=a\nhttpProxy=b\n"},
      {"a header with blanks is the group", "  [Proxy Settings]  \nProxyType=0\n",
       {{"ProxyType", "1"}}, "  [Proxy Settings]  \nProxyType=1\n"},
      {"a commented key is no key", "[Proxy Settings]\n#ProxyType=3\n", {{"ProxyType", "1"}},
       "[Proxy Settings]\nProxyType=1\n#ProxyType=3\n"},
      {"a value with a line end is not written", "[Proxy Settings]\nProxyType=0\n",
       {{"ProxyType", "1\n[Evil]"}}, "[Proxy Settings]\nProxyType=0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditKioslavercText(c.text, c.values), c.expected) << c.name;
  }
}

// The httpProxy value keeps its leading and trailing blanks, and NoProxyFor stands only in
// [Other], so it reads as absent. Handing back the saved map therefore rewrites the blanks and
// removes the added NoProxyFor line, and every CR stays in place.
TEST(KioslavercTest, SetThenGiveBackRestoresTheBytes) {
  const std::string original =
      "[General]\r\nfoo=bar\r\n\r\n[Proxy Settings]\r\nProxyType=2\r\nhttpProxy= http://school 3128 "
      "\r\nProxy Config Script=http://wpad/x.pac\r\n\r\n[Other]\r\nNoProxyFor=x\r\n";
  DesktopProxyValues saved;
  for (const char* key : {kKdeProxyType, kKdeHttpProxy, kKdeNoProxyFor}) {
    saved[key] = KioslavercValue(original, key);
  }
  EXPECT_EQ(saved[kKdeHttpProxy], " http://school 3128 ");
  EXPECT_EQ(saved[kKdeNoProxyFor], std::nullopt);
  const std::string set = EditKioslavercText(
      original, {{kKdeProxyType, "1"}, {kKdeHttpProxy, "http://127.0.0.1 4321"}, {kKdeNoProxyFor, ""}});
  EXPECT_EQ(KioslavercValue(set, kKdeHttpProxy), "http://127.0.0.1 4321");
  EXPECT_EQ(KioslavercValue(set, kKdeNoProxyFor), "");
  // The literal key reads the same as the constant, showing that kKdeNoProxyFor is plain
  // "NoProxyFor".
  EXPECT_EQ(KioslavercValue(set, "NoProxyFor"), "");
  EXPECT_EQ(EditKioslavercText(set, saved), original);
}

// Each test gets a fresh folder from mkdtemp. XDG_CONFIG_HOME points below it, so the path is
// m_dir/cfg/kioslaverc, and cfg exists only once the first write has made it.
class KioslavercFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kioslaverc_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern;
    setenv("XDG_CONFIG_HOME", (m_dir + "/cfg").c_str(), 1);
    // No session bus: the signal after a write is skipped quietly.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir;
};

TEST_F(KioslavercFilesTest, KioslavercIsWrittenByRenameAndKeepsItsMode) {
  EXPECT_EQ(KioslavercPath(), m_dir + "/cfg/kioslaverc");
  unsetenv("XDG_CURRENT_DESKTOP");
  // Neither condition holds here: XDG_CURRENT_DESKTOP is unset and the file has not been written
  // yet.
  EXPECT_FALSE(KdeProxySettingsWanted()) << "no KDE desktop, no file";
  // IsKdeDesktop searches for "KDE" anywhere in the variable, so a colon-separated list that
  // contains it counts.
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
  EXPECT_TRUE(KdeProxySettingsWanted());

  DesktopProxyValues values;
  // The file is missing (ENOENT), which reads as empty text, so all four keys come back present in
  // the map and valued std::nullopt.
  ASSERT_EQ(ReadKdeProxy(&values), 0) << "a missing file holds no values";
  EXPECT_EQ(values.size(), 4u) << "ProxyType, httpProxy, NoProxyFor, httpsProxy";
  EXPECT_EQ(values[kKdeProxyType], std::nullopt);
  EXPECT_EQ(values[kKdeHttpsProxy], std::nullopt);

  // No session bus: the signal is skipped quietly.
  ASSERT_EQ(WriteKdeProxy({{kKdeProxyType, "1"}}), 0);
  const std::string path = m_dir + "/cfg/kioslaverc";
  // The mode is narrowed between the two writes so that the second write must carry 0640 over to
  // the new file it renames into place.
  chmod(path.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(WriteKdeProxy({{kKdeProxyType, "2"}}), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A different inode proves the second write renamed a new file over the path instead of writing
  // in place.
  EXPECT_NE(before.st_ino, after.st_ino) << "renamed over, so inotify readers see a new file";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  ASSERT_EQ(ReadKdeProxy(&values), 0);
  EXPECT_EQ(values[kKdeProxyType], "2");
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_TRUE(KdeProxySettingsWanted()) << "the file exists";
  // Only kioslaverc remains in cfg, so the temporary file was consumed by the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir + "/cfg"), {}), 1) << "no temporary left";
}

}  // namespace
}  // namespace platform
