/*
 * Tests the platform file helpers, each against a fresh temporary folder. The helpers covered are
 * naming an ini file after a program path, finding the running program, choosing the temp folder,
 * creating unique and exclusive files, making folders, opening, renaming, copying and removing
 * files, wildcard matching and listing a folder. FsTest's SetUp makes the folder with mkdtemp and
 * TearDown deletes it with all its contents, so each TEST_F starts empty and the entry counts in
 * the listing checks hold. Several tests pass a name in its ANSI bytes and look on disk for the
 * UTF-8 bytes through std::filesystem, expecting the helpers to convert between the two.
 */
#include "platform/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// "中文" in CP936 and in UTF-8: the name a file has in the programs and on disk.
const std::string kAnsiName = "\xD6\xD0\xCE\xC4";
const std::string kUtf8Name = "\xE4\xB8\xAD\xE6\x96\x87";

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six trailing X's in place, so it needs the string's own writable
    // buffer, which data() gives since C++17.
    std::string pattern = (fs::temp_directory_path() / "fs_test_XXXXXX").string();
    // A null result means no folder was made; a fatal failure in SetUp keeps the test body from
    // running with an unset m_dir.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    // The trailing slash lets every test build paths as m_dir + name.
    m_dir = pattern + "/";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void Touch(const std::string& utf8Name, const std::string& content = "") {
    // Binary mode keeps embedded NUL bytes, and the stream is a temporary, so the file is flushed
    // and closed before the next statement looks at it.
    std::ofstream(m_dir + utf8Name, std::ios::binary) << content;
  }

  std::string m_dir;  // ends in "/"; ASCII, so the same in ANSI and UTF-8
};

// The cases expect a trailing ".exe" in any letter case to become ".ini" and any other name to get
// ".ini" appended. A name that is only ".exe", as in "/opt/.exe", gets the suffix appended too,
// and an empty path gives an empty result.
TEST(IniPathForTest, Names) {
  struct Case {
    std::string program, ini;
  } cases[] = {
      {"/opt/ombrel/source/rerav", "/opt/ombrel/source/rerav.ini"},
      {"/opt/ombrel/tarnwick", "/opt/ombrel/tarnwick.ini"},
      {"/opt/Ombrel.exe", "/opt/Ombrel.ini"},
      {"/opt/Ombrel.EXE", "/opt/Ombrel.ini"},
      {"/opt/.exe", "/opt/.exe.ini"},
      {"/tmp/om_a1B2c3", "/tmp/om_a1B2c3.ini"},
      {"rerav", "rerav.ini"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ini, IniPathFor(c.program)) << c.program;
}

TEST(ModulePathTest, IsThisProgram) {
  const std::string path = ModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  // The last component after the final slash must be the test binary's own name.
  EXPECT_EQ("platform_tests", path.substr(path.rfind('/') + 1));
}

// TMPDIR is process-wide, so it is copied before the test changes it and put back at the end.
// savedValue holds a copy because the pointer from getenv may not survive setenv.
TEST_F(FsTest, TempDirectoryFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  // m_dir without its slash, e.g. "/tmp/fs_test_ab12cd", must come back as "/tmp/fs_test_ab12cd/".
  setenv("TMPDIR", m_dir.substr(0, m_dir.size() - 1).c_str(), 1);
  EXPECT_EQ(m_dir, TempDirectory()) << "a trailing / is added";
  setenv("TMPDIR", "", 1);
  EXPECT_EQ("/tmp/", TempDirectory());
  unsetenv("TMPDIR");
  EXPECT_EQ("/tmp/", TempDirectory());
  if (saved != nullptr) setenv("TMPDIR", savedValue.c_str(), 1);
}

// Only three characters of the prefix are kept and six unique ones follow. "om_long_prefix" yields
// m_dir + "om_" + six characters, so the length is m_dir.size() + 9. Five calls must give five
// distinct empty regular files, and the set catches a repeat.
TEST_F(FsTest, CreateUniqueFileUsesThreeCharactersOfThePrefix) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    const std::string path = CreateUniqueFile(m_dir, "om_long_prefix");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(m_dir + "om_", path.substr(0, m_dir.size() + 3));
    EXPECT_EQ(m_dir.size() + 3 + 6, path.size()) << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(0u, fs::file_size(path));
    EXPECT_TRUE(seen.insert(path).second) << "repeated " << path;
  }
  // A missing folder gives an empty string instead of a created file.
  EXPECT_EQ("", CreateUniqueFile(m_dir + "missing/", "om_"));
}

TEST_F(FsTest, CreateUniqueFileKeepsAnAnsiPrefix) {
  // The prefix is the first two bytes of kAnsiName plus "x", three bytes that must appear
  // unchanged at the start of the returned name. PathExists is used because that name is in ANSI
  // form.
  const std::string path = CreateUniqueFile(m_dir, kAnsiName.substr(0, 2) + "x");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(m_dir + kAnsiName.substr(0, 2) + "x", path.substr(0, m_dir.size() + 3));
  EXPECT_TRUE(PathExists(path));
}

TEST_F(FsTest, MakeFoldersOfCreatesTheFolderPart) {
  // The doubled slash is tolerated. Only the part before the last slash is created, so file.log
  // itself must not exist.
  EXPECT_TRUE(MakeFoldersOf(m_dir + "a/b//c/file.log"));
  EXPECT_TRUE(fs::is_directory(m_dir + "a/b/c"));
  EXPECT_FALSE(fs::exists(m_dir + "a/b/c/file.log"));
  EXPECT_TRUE(MakeFoldersOf(m_dir + "a/b/c/")) << "existing folders";
  // A name without a slash has no folder part, which counts as success.
  EXPECT_TRUE(MakeFoldersOf("no-folder-part"));
  EXPECT_TRUE(MakeFoldersOf(m_dir + kAnsiName + "/x"));
  EXPECT_TRUE(fs::is_directory(m_dir + kUtf8Name));
  Touch("plain");
  // A regular file where a folder is needed makes the call fail.
  EXPECT_FALSE(MakeFoldersOf(m_dir + "plain/sub/x")) << "a file in the way";
}

TEST_F(FsTest, AnsiPathsReachTheSystemAsUtf8) {
  // The file opened by its ANSI name must appear on disk under its UTF-8 name.
  std::FILE* file = OpenFile(m_dir + kAnsiName, "wb");
  ASSERT_NE(nullptr, file);
  std::fputs("x", file);
  std::fclose(file);
  EXPECT_TRUE(fs::exists(m_dir + kUtf8Name));
  EXPECT_TRUE(PathExists(m_dir + kAnsiName));
  EXPECT_TRUE(PathExists(m_dir)) << "a folder exists too";
  EXPECT_FALSE(PathExists(m_dir + "missing"));
  EXPECT_EQ(nullptr, OpenFile(m_dir + "missing", "rb"));

  EXPECT_TRUE(RenameFile(m_dir + kAnsiName, m_dir + "renamed"));
  Touch("other", "old");
  EXPECT_TRUE(RenameFile(m_dir + "renamed", m_dir + "other")) << "replaces the target";
  // One byte is the "x" written above, not the three bytes of "old", so the rename replaced the
  // target.
  EXPECT_EQ(1u, fs::file_size(m_dir + "other"));
  EXPECT_TRUE(RemoveFile(m_dir + "other"));
  // Removing a file that is already gone reports false.
  EXPECT_FALSE(RemoveFile(m_dir + "other"));
}

// Matching ignores letter case, "*" matches an empty name, and "*.*" needs no dot. "?" takes
// exactly one character. "a*b*c" over "a-b-b-c" needs the first "*" to give back characters, and
// an empty pattern matches only an empty name.
TEST(MatchesWildcardTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*.*", "no-dot", true},
      {"*.log", "trace.log", true},
      {"*.log", "TRACE.LOG", true},
      {"*.log", "trace.log.1", false},
      {"trace.*.log", "trace.2024-01-02.log", true},
      {"trace.*.log", "trace.log", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "a-b-b-", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, MatchesWildcard(c.pattern, c.name)) << c.pattern << " vs " << c.name;
  }
}

TEST_F(FsTest, ReadDirectoryGivesAnsiNamesAndFolders) {
  Touch("a.log");
  Touch(kUtf8Name + ".log");
  Touch("b.txt");
  fs::create_directory(m_dir + "sub.log");
  // The symlink points at a folder and is expected to be reported as a folder.
  fs::create_symlink(m_dir + "sub.log", m_dir + "link.log");
  std::vector<DirEntry> entries;
  // The upper-case pattern must still match the lower-case names, while b.txt is left out.
  ASSERT_TRUE(ReadDirectory(m_dir, "*.LOG", &entries));
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& entry : entries) got.emplace_back(entry.name, entry.isDirectory);
  // Sorted because the listing order isn't fixed.
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"a.log", false}, {"link.log", true}, {"sub.log", true}, {kAnsiName + ".log", false}};
  EXPECT_EQ(expected, got);

  // A stale entry is placed first to show that a failed read clears the vector.
  entries.push_back(DirEntry{"stale", false});
  EXPECT_FALSE(ReadDirectory(m_dir + "missing/", "*", &entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(FsTest, CopyFileKeepsTheExecutableBit) {
  // The content is 17 bytes: ten for "#!/bin/sh\n", one NUL, then six for "binary", so a copy that
  // stopped at the NUL would be caught.
  Touch("prog", std::string("#!/bin/sh\n\0binary", 17));
  fs::permissions(m_dir + "prog", fs::perms(0750));
  // The longer old content must be truncated, not partly left after the copied bytes.
  Touch("target", "a longer old content that must go");
  ASSERT_TRUE(CopyFile(m_dir + "prog", m_dir + "target"));
  std::ifstream in(m_dir + "target", std::ios::binary);
  const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string("#!/bin/sh\n\0binary", 17), copied);
  // Mode 0750 must carry over to the target, which already existed with its own mode.
  EXPECT_EQ(fs::perms(0750), fs::status(m_dir + "target").permissions() & fs::perms::mask);

  EXPECT_FALSE(CopyFile(m_dir + "missing", m_dir + "new"));
  // A failed copy from a missing source must not leave a new file behind.
  EXPECT_FALSE(fs::exists(m_dir + "new"));
  EXPECT_FALSE(CopyFile(m_dir + "prog", m_dir + "no/such/folder"));
  // Copying a file onto itself fails, and the source must keep its 17 bytes.
  EXPECT_FALSE(CopyFile(m_dir + "prog", m_dir + "prog")) << "a copy onto itself";
  EXPECT_EQ(17u, fs::file_size(m_dir + "prog")) << "the original must survive";
}

TEST_F(FsTest, MakePrivateFolderIsOwnerOnlyAndKeepsAnExistingOne) {
  const std::string dir = m_dir + "a/b/ca/";
  ASSERT_TRUE(MakePrivateFolder(dir));
  // The nested folders are created, and the last one must have exactly mode 0700.
  EXPECT_EQ(fs::perms::owner_all, fs::status(dir).permissions() & fs::perms::all);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A folder that already exists is accepted and its mode is not forced back to 0700.
  EXPECT_TRUE(MakePrivateFolder(dir)) << "an existing folder is fine";
  EXPECT_EQ(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
            fs::status(dir).permissions() & fs::perms::all)
      << "the owner's own choice of mode stays";
  std::ofstream(m_dir + "file") << "x";
  // A path that runs through a regular file fails.
  EXPECT_FALSE(MakePrivateFolder(m_dir + "file/")) << "a file is no folder";
}

TEST_F(FsTest, CreateFileExclusivelyNeverReplacesAFile) {
  const std::string path = m_dir + "key";
  // The mode is the caller's, not what the umask lets through.
  const mode_t oldMask = umask(0);
  const bool created = CreateFileExclusively(path, "first", 0600);
  umask(oldMask);
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(path).permissions() & fs::perms::all);
  errno = 0;
  // The second call hits the existing file, so it fails with EEXIST and the content stays "first".
  EXPECT_FALSE(CreateFileExclusively(path, "second", 0644))
      << "an existing key is never overwritten";
  EXPECT_EQ(EEXIST, errno);
  std::string data;
  ASSERT_TRUE(ReadFileBytes(path, &data));
  EXPECT_EQ("first", data);
  // Made without a cleared umask, so the expected rw-r--r-- also depends on the process umask.
  ASSERT_TRUE(CreateFileExclusively(m_dir + "cert", "c", 0644));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read,
            fs::status(m_dir + "cert").permissions() & fs::perms::all);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ReadDirectory(m_dir, "*", &entries));
  // Only "key" and "cert" may remain in the folder.
  EXPECT_EQ(2u, entries.size()) << "no temporary file is left behind";
  EXPECT_FALSE(CreateFileExclusively(m_dir + "no/such/folder/x", "x", 0600));
}

TEST_F(FsTest, ReplaceFileAtomicallyFailsWithoutTheFolder) {
  // Without the folder nothing can be written, so the call reports false.
  EXPECT_FALSE(ReplaceFileAtomically(m_dir + "missing/file", "x"));
  ASSERT_TRUE(ReplaceFileAtomically(m_dir + "file", "one"));
  std::string data;
  ASSERT_TRUE(ReadFileBytes(m_dir + "file", &data));
  EXPECT_EQ(data, "one");
  struct stat st;
  ASSERT_EQ(stat((m_dir + "file").c_str(), &st), 0);
  // The newly created file must have mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace platform
