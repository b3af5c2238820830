/*
 * Tests the folder functions by setting HOME, the XDG variables and OMBREL_ROOT with ScopedEnv
 * objects held for one loop pass, then comparing the returned paths. UseSystemFolders cannot be
 * undone within a process, so its test runs in a child under EXPECT_EXIT and reports through the
 * exit code.
 */
#include "platform/xdg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/scoped_env.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

TEST(XdgBaseDirTest, VariableElseHomeAlwaysEndingInOneSlash) {
  const struct {
    const char* name;
    // The table separates a missing variable (nullopt) from an empty one, and both must fall back
    // to HOME: no variable with "/home/u" gives "/home/u/.local/state/", the same as "".
    std::optional<std::string> variable;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"variable", "/x/state", "/home/u", "/x/state/"},
      {"variable with a slash", "/x/state/", "/home/u", "/x/state/"},
      {"variable outside ASCII", "/x/\xE4\xB8\xAD", std::nullopt, "/x/\xE4\xB8\xAD/"},
      {"empty variable", "", "/home/u", "/home/u/.local/state/"},
      {"no variable", std::nullopt, "/home/u", "/home/u/.local/state/"},
      {"home with a slash", std::nullopt, "/home/u/", "/home/u/.local/state/"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"empty home", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv variable("XDG_STATE_HOME", c.variable);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(XdgBaseDir("XDG_STATE_HOME", ".local/state"), c.expected);
  }
}

TEST(OmbrelDirsTest, EachFollowsItsVariableElseHome) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> state;
    std::optional<std::string> home;
    // These rows never switch to system folders, so the CA folder is expected as "ca/" inside the
    // configuration folder, and it is empty whenever that folder is empty.
    std::string configDir, caDir, stateDir;
  } cases[] = {
      {"variables set", "/x/cfg", "/x/state", "/home/u", "/x/cfg/ombrel/", "/x/cfg/ombrel/ca/",
       "/x/state/ombrel/"},
      {"unset, with HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/ombrel/",
       "/home/u/.config/ombrel/ca/", "/home/u/.local/state/ombrel/"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv config("XDG_CONFIG_HOME", c.config);
    const ScopedEnv state("XDG_STATE_HOME", c.state);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(OmbrelConfigDir(), c.configDir);
    EXPECT_EQ(OmbrelCaDir(), c.caDir);
    EXPECT_EQ(OmbrelStateDir(), c.stateDir);
  }
}

TEST(SystemDirsTest, RootPutInFrontOfEveryFolder) {
  const struct {
    const char* name;
    std::optional<std::string> root;
    // The "/tmp/t//" row checks that SystemRoot strips every trailing slash, not just one, before
    // "/etc/ombrel/" is appended.
    std::string configDir, stateDir;
  } cases[] = {
      {"unset: the machine's own", std::nullopt, "/etc/ombrel/", "/var/lib/ombrel/"},
      {"empty: the machine's own", "", "/etc/ombrel/", "/var/lib/ombrel/"},
      {"a tree", "/tmp/t", "/tmp/t/etc/ombrel/", "/tmp/t/var/lib/ombrel/"},
      {"trailing slashes dropped", "/tmp/t//", "/tmp/t/etc/ombrel/", "/tmp/t/var/lib/ombrel/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv root("OMBREL_ROOT", c.root);
    EXPECT_EQ(SystemConfigDir(), c.configDir);
    EXPECT_EQ(SystemStateDir(), c.stateDir);
  }
}

// The switch lasts for the process, so it is made in a child of its own.
TEST(SystemDirsTest, UseSystemFoldersPutsTheCaInTheStateFolder) {
  // The setenv calls change only the child's environment. HOME is set yet must not appear in any
  // result, and the CA path is expected as the state folder plus "ca/". The outcome goes back as
  // the exit code.
  EXPECT_EXIT(
      {
        setenv("OMBREL_ROOT", "/r", 1);
        setenv("HOME", "/home/u", 1);
        UseSystemFolders();
        const bool ok = OmbrelConfigDir() == "/r/etc/ombrel/" &&
                        OmbrelStateDir() == "/r/var/lib/ombrel/" &&
                        OmbrelCaDir() == "/r/var/lib/ombrel/ca/";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
