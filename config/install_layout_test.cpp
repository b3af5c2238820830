#include "config/install_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";

// A packaged installation under a prefix of its own: the program in
// <root>/usr/lib/ombrel/, the defaults in <root>/usr/share/ombrel/, and a
// user whose XDG_CONFIG_HOME is <root>/cfg.
class InstallLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("install_layout_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    const char* old = std::getenv("XDG_CONFIG_HOME");
    m_hadConfigHome = old != nullptr;
    if (old != nullptr) m_oldConfigHome = old;
    setenv("XDG_CONFIG_HOME", (m_root / "cfg").c_str(), 1);
    MakeTree();
  }
  void MakeTree() {
    fs::remove_all(m_root);
    fs::create_directories(m_root / "usr/lib/ombrel");
    fs::create_directories(m_root / "usr/share/ombrel/pages");
    fs::create_directories(m_root / "cfg");
    m_program = (m_root / "usr/lib/ombrel/tarnwick").string();
    Write("usr/lib/ombrel/tarnwick", "program");
    Write("usr/share/ombrel/tarnwick.ini",
          kBom + "[Option]\r\nBlackHostFile=black.txt\r\nWhiteHostFile=lists/white.txt\r\n" +
              "InjectJsFile=" + (m_root / "usr/share/ombrel-absolute/inject.js").string() +
              "\r\n"
              "RedirectUrl=http://ombrel-page.invalid/block.html\r\n[Extra]\r\nBlackHostFile=\r\n");
    Write("usr/share/ombrel/black.txt", "black.example\r\n");
    fs::create_directories(m_root / "usr/share/ombrel/lists");
    Write("usr/share/ombrel/lists/white.txt", "white.example\r\n");
    Write("usr/share/ombrel-absolute/inject.js", "<script></script>");
  }
  void TearDown() override {
    if (m_hadConfigHome) {
      setenv("XDG_CONFIG_HOME", m_oldConfigHome.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(m_root);
  }

  void Write(const std::string& name, const std::string& bytes) {
    fs::create_directories((m_root / name).parent_path());
    ASSERT_TRUE(WriteStringToFile((m_root / name).string(), bytes, "wb"));
  }
  std::string Read(const std::string& name) const {
    std::string bytes;
    ReadFileToString((m_root / name).string(), &bytes, "rb");
    return bytes;
  }
  std::string User(const std::string& name) const {
    return (m_root / "cfg/ombrel" / name).string();
  }

  fs::path m_root;
  std::string m_program;
  bool m_hadConfigHome = false;
  std::string m_oldConfigHome;
};

// An ini file beside the program, or a program outside a package's folder
// (whose first start makes the ini file there), is a portable installation.
TEST_F(InstallLayoutTest, PortableInstallations) {
  Write("portable/tarnwick", "program");
  Write("usr/lib/ombrel/tarnwick.ini", kBom + "[Option]\r\n");
  for (const std::string dir : {"usr/lib/ombrel/", "portable/"}) {
    SCOPED_TRACE(dir);
    const CInstallLayout layout = FindInstallLayout((m_root / dir / "tarnwick").string());
    EXPECT_TRUE(layout.m_bPortable);
    EXPECT_EQ(layout.m_strIniFile, (m_root / dir / "tarnwick.ini").string());
    EXPECT_EQ(layout.m_strPagesDir, (m_root / dir / "pages/").string());
    EXPECT_EQ(layout.m_strDefaultsDir, "");
    std::string error;
    EXPECT_TRUE(MakeUserConfiguration(layout, &error));
    EXPECT_FALSE(fs::exists(m_root / "cfg/ombrel"));
  }
}

TEST_F(InstallLayoutTest, FirstStartCopiesTheDefaultsAndLaterOnesKeepTheUsersFiles) {
  const CInstallLayout layout = FindInstallLayout(m_program);
  EXPECT_FALSE(layout.m_bPortable);
  EXPECT_EQ(layout.m_strIniFile, User("tarnwick.ini"));
  EXPECT_EQ(layout.m_strDefaultsDir, (m_root / "usr/share/ombrel/").string());
  EXPECT_EQ(layout.m_strPagesDir, (m_root / "usr/share/ombrel/pages/").string());

  // A list the user already keeps is theirs, even before the first start.
  Write("cfg/ombrel/black.txt", "mine.example\n");
  std::string error;
  ASSERT_TRUE(MakeUserConfiguration(layout, &error)) << error;
  EXPECT_EQ(Read("cfg/ombrel/tarnwick.ini"), Read("usr/share/ombrel/tarnwick.ini"));
  EXPECT_EQ(Read("cfg/ombrel/black.txt"), "mine.example\n");
  EXPECT_EQ(Read("cfg/ombrel/lists/white.txt"), "white.example\r\n");
  // An absolute name points where it points; nothing is copied for it.
  EXPECT_FALSE(fs::exists(m_root / "cfg/ombrel/inject.js"));
  EXPECT_EQ(fs::status(User("tarnwick.ini")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // The user's edits, and a default that changed with an upgrade, stay apart.
  Write("cfg/ombrel/tarnwick.ini", kBom + "[Option]\r\nBlackHostFile=black.txt\r\n");
  Write("usr/share/ombrel/black.txt", "upgraded.example\r\n");
  ASSERT_TRUE(MakeUserConfiguration(layout, &error)) << error;
  EXPECT_EQ(Read("cfg/ombrel/tarnwick.ini"), kBom + "[Option]\r\nBlackHostFile=black.txt\r\n");
  EXPECT_EQ(Read("cfg/ombrel/black.txt"), "mine.example\n");
}

TEST_F(InstallLayoutTest, DefaultsThatCantBeCopiedLeaveNothingBehind) {
  const struct {
    const char* name;
    const char* remove;      // a default removed first, or null
    const char* iniText;     // the defaults' ini text in place of the fixture's, or null
    const char* errorNames;  // what the one error line must name
  } rows[] = {
      {"no defaults ini", "usr/share/ombrel/tarnwick.ini", nullptr, "tarnwick.ini is missing"},
      {"a named list missing", "usr/share/ombrel/lists/white.txt", nullptr,
       "lists/white.txt: missing"},
      {"a misspelt key", nullptr, "[Option]\r\nBlackHostFile=black.txt\r\nColour=red\r\n",
       "[Option] Colour: unknown key"},
      {"a name outside the folder", nullptr, "[Option]\r\nBlackHostFile=../black.txt\r\n",
       "names ../black.txt, outside its folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MakeTree();
    if (row.remove != nullptr) fs::remove(m_root / row.remove);
    if (row.iniText != nullptr) {
      Write("usr/share/ombrel/tarnwick.ini", kBom + row.iniText);
      Write("usr/share/black.txt", "black.example\n");
    }
    std::string error;
    EXPECT_FALSE(MakeUserConfiguration(FindInstallLayout(m_program), &error));
    EXPECT_NE(error.find(row.errorNames), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.compare(0, 10, "tarnwick: "), 0) << error;
    EXPECT_FALSE(fs::exists(User("tarnwick.ini")));
    EXPECT_FALSE(fs::exists(User("black.txt")));
  }
}

TEST_F(InstallLayoutTest, AWriteThatFailsTakesBackWhatWasWritten) {
  // A file where the folder of a list belongs: no one, root included, can
  // write the list there.
  Write("cfg/ombrel/lists", "a file");
  std::string error;
  EXPECT_FALSE(MakeUserConfiguration(FindInstallLayout(m_program), &error));
  EXPECT_NE(error.find("lists/white.txt can't be written"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(User("black.txt")));
  EXPECT_FALSE(fs::exists(User("tarnwick.ini")));
}

TEST_F(InstallLayoutTest, NoHomeNoUsersFolder) {
  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string oldHome = home != nullptr ? home : "";
  unsetenv("HOME");
  const CInstallLayout layout = FindInstallLayout(m_program);
  std::string error;
  EXPECT_FALSE(MakeUserConfiguration(layout, &error));
  if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
  EXPECT_EQ(layout.m_strIniFile, "");
  EXPECT_NE(error.find("neither XDG_CONFIG_HOME nor HOME is set"), std::string::npos) << error;
}

// The service reads root's tree under OMBREL_ROOT and never the user's
// folder; the pages are root's own when /etc/ombrel/pages/ is there, else
// the package's, and nothing is ever copied.
TEST_F(InstallLayoutTest, SystemLayoutUnderTheRoot) {
  const char* old = std::getenv("OMBREL_ROOT");
  const std::string oldRoot = old != nullptr ? old : "";
  setenv("OMBREL_ROOT", m_root.c_str(), 1);
  CInstallLayout layout = FindSystemLayout(m_program);
  EXPECT_TRUE(layout.m_bSystem);
  EXPECT_FALSE(layout.m_bPortable);
  EXPECT_EQ(layout.m_strIniFile, (m_root / "etc/ombrel/tarnwick.ini").string());
  EXPECT_EQ(layout.m_strStateDir, (m_root / "var/lib/ombrel/").string());
  EXPECT_EQ(layout.m_strPagesDir, (m_root / "usr/share/ombrel/pages/").string());
  std::string error;
  EXPECT_TRUE(MakeUserConfiguration(layout, &error));
  EXPECT_FALSE(fs::exists(m_root / "cfg/ombrel"));
  EXPECT_FALSE(fs::exists(m_root / "etc/ombrel/tarnwick.ini"));

  fs::create_directories(m_root / "etc/ombrel/pages");
  layout = FindSystemLayout(m_program);
  EXPECT_EQ(layout.m_strPagesDir, (m_root / "etc/ombrel/pages/").string());
  if (old != nullptr) {
    setenv("OMBREL_ROOT", oldRoot.c_str(), 1);
  } else {
    unsetenv("OMBREL_ROOT");
  }
}

}  // namespace
