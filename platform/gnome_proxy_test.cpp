/*
 * Runs the GNOME proxy read and write functions against GIO's in-memory settings store. SetUp
 * points XDG_CONFIG_HOME and XDG_RUNTIME_DIR into a fresh temporary folder, removes the session
 * bus address and picks the memory backend, all before the test's first GIO call. The read and
 * write tests skip when the schemas are not available, and one test switches the backend to dconf
 * to see the settings reported absent.
 */
#include "platform/gnome_proxy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

// GIO picks its settings store once per process; CTest runs every case in a
// process of its own, so each case chooses it before the first GIO call.
class GnomeSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gnome_proxy_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern;
    // Anything GIO keeps under these locations then lands in the temporary folder that TearDown
    // removes.
    setenv("XDG_CONFIG_HOME", (m_dir + "/cfg").c_str(), 1);
    // No session bus, so a dconf store counts as absent.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    // With the memory backend, values live only as long as this process.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir;
};

// A fresh store has no user values, so all six keys read as std::nullopt. Written values must come
// back in exactly the printed text that was written, such as "4321" for a port or "@as []" for an
// empty list. Resetting the mode and ports makes them std::nullopt again, while the hosts keep
// their values.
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

// Each case pairs one bad entry with a valid ignore-hosts value. EINVAL is expected, yet
// ignore-hosts must be written while the keys in the case stay unset.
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
    // ignore-hosts is reset so the next case starts from an empty store again.
    ASSERT_EQ(WriteGnomeProxy({{kGnomeIgnoreHosts, std::nullopt}}), 0);
  }
}

TEST_F(GnomeSettingsTest, DconfWithoutASessionBusCountsAsAbsent) {
  // Set before any GIO call in this process. With no bus address from SetUp, a dconf store must
  // count as absent.
  setenv("GSETTINGS_BACKEND", "dconf", 1);
  // Only meaningful where the dconf store is installed; without it GIO falls
  // back to memory, which is usable.
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so") &&
      !fs::exists("/usr/lib/aarch64-linux-gnu/gio/modules/libdconfsettings.so")) {
    GTEST_SKIP() << "dconf's GSettings module is not installed";
  }
  // Both functions then report ENOENT instead of failing later.
  EXPECT_FALSE(GnomeProxySettingsAvailable());
  DesktopProxyValues values;
  EXPECT_EQ(ReadGnomeProxy(&values), ENOENT);
  EXPECT_EQ(WriteGnomeProxy({{kGnomeMode, "'manual'"}}), ENOENT);
}

}  // namespace
}  // namespace platform
