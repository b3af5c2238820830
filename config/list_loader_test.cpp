/*
 * Checks LoadList and LoadEncodedList against small files written into a folder of their own,
 * comparing the returned code and the entries left in the list, and checks ReadTextFile the same
 * way. SetUp makes the folder, Write puts each case's bytes in it, and TearDown removes it with
 * everything written there. Table cases start from kPrevious, so a 0 result must leave the list as
 * it was and a 1 result must replace it whole. Expected entries are written sorted and without
 * duplicates, the order the tests expect Entries() to give.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/proxy_config.h"
#include "support/base64.h"
#include "support/file_util.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

class ListLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test's name in the folder keep runs and tests from reading one
    // another's files.
    m_dir = fs::temp_directory_path() /
            ("list_loader_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // EXPECT_TRUE rather than ASSERT_TRUE: gtest's fatal assertions can only be used in functions
  // returning void. A second Write of the same name overwrites the first, so a loop that reuses
  // one name reads only its current case.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (m_dir / name).string();
    EXPECT_TRUE(WriteStringToFile(path, bytes, "wb"));
    return path;
  }

  fs::path m_dir;
};

// A 1 result that kept "previous.entry" would mean the load merged instead of replacing.
const CFilterList kPrevious(Entries{"previous.entry"});

// The 3-byte minimum decides the edge cases: "\r\n" is 2 bytes, so 0 and the list is kept;
// "\n\n\n" is 3 bytes, passes, gives no lines and empties the list; a byte-order mark alone is
// also 3 bytes and leaves empty text.
TEST_F(ListLoaderTest, PlainFiles) {
  const struct {
    const char* name;
    std::string bytes;
    int result;
    Entries entries;
  } cases[] = {
      {"CR LF, trimming, empty line, duplicate",
       "a.b\r\n  B.c\t\r\n\r\na.b\r\n",
       1,
       {"a.b", "b.c"}},
      {"LF and CR line ends", "x.y\nZ.Q\rlast", 1, {"last", "x.y", "z.q"}},
      {"comment-like lines are entries", "#not-a-comment\n;also\n", 1, {"#not-a-comment", ";also"}},
      {"inner blanks kept, only ASCII lowered", "A B\n\xD6\xD0.COM\n", 1, {"a b", "\xD6\xD0.com"}},
      {"UTF-8 with byte-order mark becomes ANSI",
       "\xEF\xBB\xBF\xE4\xB8\xAD.Cn\r\n",
       1,
       {"\xD6\xD0.cn"}},
      {"three newlines empty the list", "\n\n\n", 1, {}},
      {"two bytes keep the list", "\r\n", 0, {"previous.entry"}},
      {"a byte-order mark alone empties it", "\xEF\xBB\xBF", 1, {}},
      {"invalid UTF-8 after the mark loads what it can",
       "\xEF\xBB\xBF"
       "ok.com\n\xE4\xB8",
       1,
       {"?", "ok.com"}},
      {"NUL bytes stay inside an entry",
       std::string("a\0b\nc", 5),
       1,
       {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    CFilterList list = kPrevious;
    EXPECT_EQ(CProxyConfig::LoadList(Write("list.txt", c.bytes), list), c.result) << c.name;
    EXPECT_EQ(list.Entries(), c.entries) << c.name;
  }
  CFilterList list = kPrevious;
  // The path is never written, so the file is missing and the load must fail before anything
  // touches the list.
  EXPECT_EQ(CProxyConfig::LoadList((m_dir / "missing.txt").string(), list), 0);
  EXPECT_EQ(list.Entries(), kPrevious.Entries()) << "a missing file keeps the list";
}

// A file with the mark and a file without it must give the same entries, because the marked file's
// text is converted to the ANSI code page before it is split into lines.
TEST_F(ListLoaderTest, UTF8AndAnsiFilesGiveTheSameEntries) {
  CFilterList utf8, ansi;
  ASSERT_EQ(
      CProxyConfig::LoadList(Write("u.txt", "\xEF\xBB\xBF\xE4\xB8\xAD\xE6\x96\x87.com\n"), utf8),
      1);
  ASSERT_EQ(CProxyConfig::LoadList(Write("a.txt", "\xD6\xD0\xCE\xC4.com\n"), ansi), 1);
  EXPECT_EQ(utf8.Entries(), ansi.Entries());
  EXPECT_EQ(ansi.Entries(), Entries{"\xD6\xD0\xCE\xC4.com"});
}

TEST_F(ListLoaderTest, HostListsHoldCanonicalKeys) {
  // "中文.com" in GBK, in UTF-8 with the mark, and Base64-encoded UTF-8; a
  // final dot, capitals, and a name no A-label exists for.
  const std::string plain = "\xD6\xD0\xCE\xC4.com\nBlack.Example.\nplain.example\n-\xA1\xA1-.x\n";
  CFilterList hosts, urls, encoded;
  ASSERT_EQ(CProxyConfig::LoadList(Write("h.txt", plain), hosts, ELK_HOST), 1);
  EXPECT_EQ(hosts.Entries(),
            (Entries{"-\xA1\xA1-.x", "black.example", "plain.example", "xn--fiq228c.com"}));
  // `urls` is loaded with the default form, which only lowers ASCII: the final dot stays and the
  // name keeps its raw bytes, unlike the ELK_HOST load above.
  ASSERT_EQ(CProxyConfig::LoadList(Write("u.txt", plain), urls), 1);
  EXPECT_EQ(urls.Entries(),
            (Entries{"-\xA1\xA1-.x", "black.example.", "plain.example", "\xD6\xD0\xCE\xC4.com"}));
  CBase64 base64;
  ASSERT_EQ(
      CProxyConfig::LoadEncodedList(
          Write("e.txt", base64.Encode("\xE4\xB8\xAD\xE6\x96\x87.com") + "\n"), encoded, ELK_HOST),
      1);
  EXPECT_EQ(encoded.Entries(), Entries{"xn--fiq228c.com"});
}

// Each form keeps its entries as the lookups of that kind read requests,
// in plain and in encoded files alike, and drops an entry that has no form
// left: it would match everything.
TEST_F(ListLoaderTest, EachFormKeepsItsCanonicalEntries) {
  CBase64 base64;
  const struct {
    const char* name;
    EListKeys form;
    bool encoded;
    std::string lines;
    Entries entries;
  } cases[] = {
      {"hosts: addresses dotted, a lone dot dropped",
       ELK_HOST,
       false,
       "2130706433\n.\n::FFFF:7F00:1\nBlack.Example.\n",
       {"127.0.0.1", "black.example"}},
      {"URLs: host, port, path and escapes; a lone fragment dropped",
       ELK_URL,
       false,
       "HTTP://Black.Example:80//A/./b\n%66orbidden\n#top\n/Ads/\n",
       {"/ads/", "forbidden", "http://black.example/a/b"}},
      {"URLs: GBK text as escaped UTF-8", ELK_URL, false, "/\xD6\xD0\n", {"/%e4%b8%ad"}},
      {"URLs, encoded",
       ELK_URL,
       true,
       base64.Encode("http://X/%7Ea") + "\n" + base64.Encode("./") + "\n",
       {"http://x/~a"}},
      {"hosts, encoded", ELK_HOST, true, base64.Encode("0x7F.1") + "\n", {"127.0.0.1"}},
      {"text: lowered only", ELK_TEXT, false, "/%66\n//A\n", {"/%66", "//a"}},
  };
  // Every case rewrites forms.txt, so each load reads only its own lines.
  for (const auto& c : cases) {
    CFilterList list = kPrevious;
    const std::string path = Write("forms.txt", c.lines);
    EXPECT_EQ(c.encoded ? CProxyConfig::LoadEncodedList(path, list, c.form)
                        : CProxyConfig::LoadList(path, list, c.form),
              1)
        << c.name;
    EXPECT_EQ(list.Entries(), c.entries) << c.name;
  }
}

// Encoded files are read with the default form, so entries are only lowered, as in the first case.
TEST_F(ListLoaderTest, EncodedFiles) {
  CBase64 base64;
  const struct {
    const char* name;
    std::string lines;
    Entries entries;
  } cases[] = {
      {"host lowered", base64.Encode("Ads.Example.COM") + "\r\n", {"ads.example.com"}},
      {"UTF-8 text becomes ANSI", base64.Encode("\xE4\xB8\xAD.cn") + "\n", {"\xD6\xD0.cn"}},
      {"length not a multiple of four adds nothing",
       "YWJjZ\n" + base64.Encode("ok.net") + "\n",
       {"ok.net"}},
      {"empty decoding adds nothing", "AAAA\n====\n", {}},
      {"decoded text ends at its first zero byte", "YQBi\n", {"a"}},  // "a\0b"
      {"blanks around a line are trimmed", "  " + base64.Encode("x.y") + "\t\n", {"x.y"}},
  };
  for (const auto& c : cases) {
    CFilterList list = kPrevious;
    EXPECT_EQ(CProxyConfig::LoadEncodedList(Write("enc.txt", c.lines), list), 1) << c.name;
    EXPECT_EQ(list.Entries(), c.entries) << c.name;
  }
}

// "ab" is under the 3-byte minimum and the file named "missing" is never written, so both calls
// return 0 and `text` keeps "unchanged". Bytes without a mark come back as they are; after a mark
// they are converted, so the "z" stays and the UTF-8 that follows it becomes ANSI bytes.
TEST_F(ListLoaderTest, ReadTextFile) {
  std::string text = "unchanged";
  EXPECT_EQ(ReadTextFile(Write("short", "ab"), &text), 0);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(ReadTextFile((m_dir / "missing").string(), &text), 0);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(ReadTextFile(Write("ansi", "\xD6\xD0 <b>"), &text), 1);
  EXPECT_EQ(text, "\xD6\xD0 <b>");
  EXPECT_EQ(ReadTextFile(Write("utf8", "\xEF\xBB\xBFz\xE4\xB8\xAD"), &text), 1);
  EXPECT_EQ(text, "z\xD6\xD0");
}

}  // namespace
