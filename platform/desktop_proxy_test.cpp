#include "platform/desktop_proxy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(KioslavercTest, EditCases) {
  const std::optional<std::string> kRemove;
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
  EXPECT_EQ(KioslavercValue(set, "NoProxyFor"), "");
  EXPECT_EQ(EditKioslavercText(set, saved), original);
}

class DesktopFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "desktop_proxy_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern;
    setenv("XDG_CONFIG_HOME", (m_dir + "/cfg").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir;
};

TEST_F(DesktopFilesTest, KioslavercIsWrittenByRenameAndKeepsItsMode) {
  EXPECT_EQ(KioslavercPath(), m_dir + "/cfg/kioslaverc");
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(KdeProxySettingsWanted()) << "no KDE desktop, no file";
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
  EXPECT_TRUE(KdeProxySettingsWanted());

  DesktopProxyValues values;
  ASSERT_EQ(ReadKdeProxy(&values), 0) << "a missing file holds no values";
  EXPECT_EQ(values.size(), 4u) << "ProxyType, httpProxy, NoProxyFor, httpsProxy";
  EXPECT_EQ(values[kKdeProxyType], std::nullopt);
  EXPECT_EQ(values[kKdeHttpsProxy], std::nullopt);

  // No session bus: the signal is skipped quietly.
  ASSERT_EQ(WriteKdeProxy({{kKdeProxyType, "1"}}), 0);
  const std::string path = m_dir + "/cfg/kioslaverc";
  chmod(path.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(WriteKdeProxy({{kKdeProxyType, "2"}}), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "renamed over, so inotify readers see a new file";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  ASSERT_EQ(ReadKdeProxy(&values), 0);
  EXPECT_EQ(values[kKdeProxyType], "2");
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_TRUE(KdeProxySettingsWanted()) << "the file exists";
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir + "/cfg"), {}), 1) << "no temporary left";
}

TEST_F(DesktopFilesTest, ReplaceFileAtomicallyFailsWithoutTheFolder) {
  EXPECT_FALSE(ReplaceFileAtomically(m_dir + "/missing/file", "x"));
  ASSERT_TRUE(ReplaceFileAtomically(m_dir + "/file", "one"));
  std::string data;
  ASSERT_TRUE(ReadFileBytes(m_dir + "/file", &data));
  EXPECT_EQ(data, "one");
  struct stat st;
  ASSERT_EQ(stat((m_dir + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesktopFilesTest, SessionBusIsKnownOnlyByAddressOrSocket) {
  EXPECT_FALSE(SessionBusKnown());
  std::ofstream(m_dir + "/bus") << "";
  EXPECT_TRUE(SessionBusKnown());
  fs::remove(m_dir + "/bus");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  EXPECT_TRUE(SessionBusKnown());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// GIO picks its settings store once per process; CTest runs every case in a
// process of its own, so each case chooses it before the first GIO call.
class GnomeSettingsTest : public DesktopFilesTest {
 protected:
  void SetUp() override {
    DesktopFilesTest::SetUp();
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
};

TEST_F(GnomeSettingsTest, UserValuesAreReadWrittenAndReset) {
  if (!GnomeProxySettingsAvailable()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  DesktopProxyValues values;
  ASSERT_EQ(ReadGnomeProxy(&values), 0);
  for (const char* key : {kGnomeMode, kGnomeIgnoreHosts, kGnomeHttpHost, kGnomeHttpPort,
                          kGnomeHttpsHost, kGnomeHttpsPort}) {
    EXPECT_EQ(values[key], std::nullopt) << key << ": nothing set yet";
  }
  const DesktopProxyValues set = {{kGnomeMode, "'manual'"},  {kGnomeHttpHost, "'127.0.0.1'"},
                                  {kGnomeHttpPort, "4321"},  {kGnomeHttpsHost, "'127.0.0.1'"},
                                  {kGnomeHttpsPort, "4321"}, {kGnomeIgnoreHosts, "@as []"}};
  ASSERT_EQ(WriteGnomeProxy(set), 0);
  ASSERT_EQ(ReadGnomeProxy(&values), 0);
  EXPECT_EQ(values, set);
  // A user's values that are not ours come back as written.
  ASSERT_EQ(WriteGnomeProxy({{kGnomeIgnoreHosts, "['localhost', '*.school.example']"},
                             {kGnomeMode, "'auto'"}}),
            0);
  ASSERT_EQ(ReadGnomeProxy(&values), 0);
  EXPECT_EQ(values[kGnomeIgnoreHosts], "['localhost', '*.school.example']");
  EXPECT_EQ(values[kGnomeMode], "'auto'");
  ASSERT_EQ(WriteGnomeProxy({{kGnomeMode, std::nullopt},
                             {kGnomeHttpPort, std::nullopt},
                             {kGnomeHttpsPort, std::nullopt}}),
            0);
  ASSERT_EQ(ReadGnomeProxy(&values), 0);
  EXPECT_EQ(values[kGnomeMode], std::nullopt) << "reset follows the default again";
  EXPECT_EQ(values[kGnomeHttpPort], std::nullopt);
  EXPECT_EQ(values[kGnomeHttpsPort], std::nullopt);
  EXPECT_EQ(values[kGnomeHttpsHost], "'127.0.0.1'");
  EXPECT_EQ(values[kGnomeHttpHost], "'127.0.0.1'");
}

TEST_F(GnomeSettingsTest, InvalidValuesAreRefusedAndTheRestWritten) {
  if (!GnomeProxySettingsAvailable()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  struct Case {
    const char* name;
    DesktopProxyValues values;
  } cases[] = {
      {"not in the enumeration", {{kGnomeMode, "'sometimes'"}}},
      {"out of the port's range", {{kGnomeHttpPort, "70000"}}},
      {"wrong type", {{kGnomeHttpPort, "'80'"}}},
      {"no GVariant text", {{kGnomeHttpHost, "unquoted host"}}},
      {"unknown key", {{"http.user", "'me'"}}},
  };
  for (const Case& c : cases) {
    DesktopProxyValues values = c.values;
    values[kGnomeIgnoreHosts] = "['a']";
    EXPECT_EQ(WriteGnomeProxy(values), EINVAL) << c.name;
    DesktopProxyValues read;
    ASSERT_EQ(ReadGnomeProxy(&read), 0);
    EXPECT_EQ(read[kGnomeIgnoreHosts], "['a']") << c.name << ": the valid key was still written";
    EXPECT_EQ(read[kGnomeMode], std::nullopt) << c.name;
    EXPECT_EQ(read[kGnomeHttpPort], std::nullopt) << c.name;
    EXPECT_EQ(read[kGnomeHttpHost], std::nullopt) << c.name;
    ASSERT_EQ(WriteGnomeProxy({{kGnomeIgnoreHosts, std::nullopt}}), 0);
  }
}

TEST_F(DesktopFilesTest, DconfWithoutASessionBusCountsAsAbsent) {
  setenv("GSETTINGS_BACKEND", "dconf", 1);
  // Only meaningful where the dconf store is installed; without it GIO falls
  // back to memory, which is usable.
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so") &&
      !fs::exists("/usr/lib/aarch64-linux-gnu/gio/modules/libdconfsettings.so")) {
    GTEST_SKIP() << "dconf's GSettings module is not installed";
  }
  EXPECT_FALSE(GnomeProxySettingsAvailable());
  DesktopProxyValues values;
  EXPECT_EQ(ReadGnomeProxy(&values), ENOENT);
  EXPECT_EQ(WriteGnomeProxy({{kGnomeMode, "'manual'"}}), ENOENT);
}

}  // namespace
}  // namespace platform
