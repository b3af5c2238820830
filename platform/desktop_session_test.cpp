/*
 * Checks that the bus counts as known only through the address variable or an existing socket
 * file; each test gets a fresh temporary runtime folder and no address set.
 */
#include "platform/desktop_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class SessionBusTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "desktop_session_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir;
};

TEST_F(SessionBusTest, IsKnownOnlyByAddressOrSocket) {
  EXPECT_FALSE(SessionBusKnown());
  std::ofstream(m_dir + "/bus") << "";
  EXPECT_TRUE(SessionBusKnown());
  fs::remove(m_dir + "/bus");
  // The address is returned as set and its socket is not checked, so a path that does not exist
  // still makes the bus known.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  EXPECT_TRUE(SessionBusKnown());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform
