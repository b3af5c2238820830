/*
 * Tests the file helpers on real files in a fresh folder per fixture test: module paths,
 * whole-file reads and writes with their failures, ANSI names stored as UTF-8, SplitFileName edge
 * cases, temporary files under a redirected TMPDIR, and wildcard listings split into files and
 * folders.
 */
#include "support/file_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;

class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs from sharing a folder; create_directory returns false for one
    // that already exists, which stops the test.
    std::random_device random;
    m_dir =
        (fs::temp_directory_path() / ("file_util_test_" + std::to_string(random()))).string() + "/";
    ASSERT_TRUE(fs::create_directory(m_dir));
  }
  // remove_all deletes the folder with everything the test made, including the temporary files,
  // since TMPDIR points inside it.
  void TearDown() override { fs::remove_all(m_dir); }

  void Touch(const std::string& name, const std::string& content = "") {
    std::ofstream(m_dir + name, std::ios::binary) << content;
  }

  std::string m_dir;  // ends in "/"
};

TEST(ModulePathTest, DirEndsInSlash) {
  const std::string path = GetModulePath();
  const std::string dir = GetModuleDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.back());
  // The test program is named support_tests, so the module path is its folder plus that name, and
  // the settings file gets ".ini" appended.
  EXPECT_EQ(dir + "support_tests", path);
  EXPECT_EQ(dir + "support_tests.ini", GetIniPathFor(path));
}

TEST(GetDirOfPathTest, Cases) {
  EXPECT_EQ("", GetDirOfPath("no-slash"));
  EXPECT_EQ("/", GetDirOfPath("/top"));
  EXPECT_EQ("/a/b/", GetDirOfPath("/a/b/c"));
  EXPECT_EQ("/a/b/", GetDirOfPath("/a/b/"));
}

TEST_F(FileUtilTest, ReadAndWriteWholeFiles) {
  // The literal is split so that "a" is not read as part of the hex escape before it; the length 8
  // keeps the embedded zero byte and what follows it.
  const std::string bytes(
      "\xEF\xBB\xBF"
      "a\0b\r\n",
      8);
  ASSERT_TRUE(WriteStringToFile(m_dir + "f.bin", bytes, "wb"));
  std::string read = "old";
  ASSERT_TRUE(ReadFileToString(m_dir + "f.bin", &read, "rb"));
  EXPECT_EQ(bytes, read);

  ASSERT_TRUE(WriteStringToFile(m_dir + "f.bin", "", "wb"))
      << "an empty write replaces the content";
  ASSERT_TRUE(ReadFileToString(m_dir + "f.bin", &read));
  EXPECT_EQ("", read);

  read = "unchanged";
  EXPECT_FALSE(ReadFileToString(m_dir + "missing", &read, "rb"));
  EXPECT_EQ("unchanged", read) << "a failed read must leave the output alone";
  EXPECT_FALSE(ReadFileToString(m_dir, &read, "rb")) << "a directory is not a file";
  EXPECT_EQ("unchanged", read);
  // Writing into a missing folder fails without creating it, unlike GetTempFilePath, which makes
  // its folder.
  EXPECT_FALSE(WriteStringToFile(m_dir + "no/folder/f", "x", "wb"));
  EXPECT_FALSE(fs::exists(m_dir + "no"));
}

TEST_F(FileUtilTest, ChineseFileNames) {
  const std::string ansi = "\xD6\xD0.txt";  // "中.txt" in CP936
  ASSERT_TRUE(WriteStringToFile(m_dir + ansi, "x", "wb"));
  EXPECT_TRUE(FileExists(m_dir + ansi));
  EXPECT_TRUE(fs::exists(m_dir + "\xE4\xB8\xAD.txt")) << "on disk the name is UTF-8";
  std::vector<std::string> files, dirs;
  EXPECT_EQ(1, ListDirectory(m_dir, "*.txt", &files, &dirs));
  EXPECT_EQ(std::vector<std::string>{m_dir + ansi}, files);
}

TEST(FileExistsTest, FilesAndFolders) {
  EXPECT_TRUE(FileExists(fs::temp_directory_path().string()));
  EXPECT_TRUE(FileExists(GetModulePath()));
  EXPECT_FALSE(FileExists(GetModulePath() + ".missing"));
  EXPECT_FALSE(FileExists(""));
}

TEST(SplitFileNameTest, Cases) {
  struct Case {
    std::string path, name, ext;
  } cases[] = {
      {"/var/log/trace.log", "trace", "log"},
      {"/var/log/trace.2024.log", "trace.2024", "log"},
      {"/var/log/trace", "trace", ""},
      {"/var/log.d/trace", "trace", ""},
      {"/var/log/", "", ""},
      {"trace.log", "trace", "log"},
      {".hidden", "", "hidden"},
      {"name.", "name", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string name = "stale", ext = "stale";
    SplitFileName(c.path, &name, &ext);
    EXPECT_EQ(c.name, name) << c.path;
    EXPECT_EQ(c.ext, ext) << c.path;
  }
}

TEST_F(FileUtilTest, TempFilePathMakesUniqueFilesAndTheFolder) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  const std::string tmp = m_dir + "made/on/demand";
  // The test relies on GetTempFilePath taking its folder from TMPDIR; the old value is restored at
  // the end, or the variable removed when it was unset.
  setenv("TMPDIR", tmp.c_str(), 1);
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string path = GetTempFilePath("om_updater");
    ASSERT_FALSE(path.empty());
    // Only three characters of the prefix are used, so "om_updater" gives names starting "om_"
    // directly under tmp.
    EXPECT_EQ(tmp + "/om_", path.substr(0, tmp.size() + 4));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(0u, fs::file_size(path));
    EXPECT_TRUE(seen.insert(path).second) << "repeated " << path;
  }
  EXPECT_FALSE(GetTempFilePath("").empty()) << "an empty prefix is allowed";
  // m_dir plus 300 characters is past the 246-character limit, so nothing is made.
  setenv("TMPDIR", (m_dir + std::string(300, 'x')).c_str(), 1);
  EXPECT_EQ("", GetTempFilePath("om_")) << "a temporary folder too long for a path";
  if (saved != nullptr) {
    setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(FileUtilTest, ListDirectorySortsFilesFromFolders) {
  Touch("trace.2024-01-01.log");
  Touch("trace.2024-01-02.log");
  Touch("trace.log");
  Touch("other.txt");
  fs::create_directory(m_dir + "trace.old.log");
  std::vector<std::string> files = {"stale"}, dirs = {"stale"};
  // "trace.*.log" needs two dots, so trace.log does not match; the two dated files and the folder
  // trace.old.log do, giving 3.
  EXPECT_EQ(3, ListDirectory(m_dir, "trace.*.log", &files, &dirs));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(
      (std::vector<std::string>{m_dir + "trace.2024-01-01.log", m_dir + "trace.2024-01-02.log"}),
      files);
  EXPECT_EQ(std::vector<std::string>{m_dir + "trace.old.log"}, dirs);

  // The four files and the one folder make 5.
  EXPECT_EQ(5, ListDirectory(m_dir, "*", &files, &dirs)) << "\".\" and \"..\" are left out";
  EXPECT_EQ(0, ListDirectory(m_dir, "none*", &files, &dirs));
  // Each call clears both vectors first, so a listing without matches leaves them empty even after
  // earlier results.
  EXPECT_TRUE(files.empty() && dirs.empty());
  EXPECT_EQ(0, ListDirectory(m_dir + "missing/", "*", &files, &dirs));
}

}  // namespace
