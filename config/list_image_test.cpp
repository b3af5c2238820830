/*
 * Tests of list images: writing them, opening and parsing them, what Take accepts, where their
 * folder and file are, and how CProxyConfig::Load uses them. Each fixture test works in a
 * temporary folder of its own, named after the test. Damaged images are refused by Open with a
 * stated reason. Forged images are first sealed with SealListImage so that they pass the version,
 * fingerprint, size and checksum and reach the later bounds checks. The proxy tests plant an entry
 * in a written image, so a load shows by its result whether its lists came from the image or from
 * the files.
 */
#include "config/list_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/proxy_config.h"
#include "platform/xdg.h"
#include "support/base64.h"
#include "support/file_util.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// Where the fields are in an image file, for the tests that forge one.
constexpr size_t kHeaderBytes = 80;
// The offsets below follow the image's layout: the header is 80 bytes and each record is 208, one
// after another. The record fields are counted from a record's own start.
constexpr size_t kRecordBytes = 208;
constexpr size_t kListCountAt = 12;
constexpr size_t kProgramAt = 40;
constexpr size_t kKeysAt = 0;  // from a record's start
constexpr size_t kFlagsAt = 4;
constexpr size_t kCountAt = 8;
constexpr size_t kMaxLengthAt = 16;
constexpr size_t kBlobOffsetAt = 24;
constexpr size_t kBlobSizeAt = 32;
constexpr size_t kOffsetsOffsetAt = 40;
constexpr size_t kSlotsOffsetAt = 48;
constexpr size_t kSlotCountAt = 56;
constexpr size_t kPlainPathOffsetAt = 64;
constexpr size_t kPlainStampFlagsAt = 128;

// For example, the record of list 1 starts at 80 + 1 * 208 = 288, and the record of list 64 at 80
// + 64 * 208 = 13392.
size_t RecordAt(size_t list) {
  return kHeaderBytes + list * kRecordBytes;
}

// Goes through memcpy, so a field at any offset of the string can be read or written whatever its
// alignment.
uint64_t Get64(const std::string& bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}
void Put64(std::string& bytes, size_t at, uint64_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}
void Put32(std::string& bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// Parses `bytes` from storage of its own that starts on a multiple of 8, as
// a mapping does.
bool ParseBytes(const std::string& bytes, CListImage* image, std::string* why) {
  // The storage is rounded up to whole 8-byte words, so 13 bytes take 2 words. Parse is given the
  // true size and never sees the padding. The storage is passed as the owner, so lists that Parse
  // gives keep it alive.
  auto storage = std::make_shared<std::vector<uint64_t>>((bytes.size() + 7) / 8);
  std::memcpy(storage->data(), bytes.data(), bytes.size());
  return image->Parse(storage, reinterpret_cast<const unsigned char*>(storage->data()),
                      bytes.size(), why);
}

using testing_support::ScopedEnv;

// The helpers are public: the tables of cases reach them through the
// fixture.
class ListImageTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The folder is removed before it is made, so a test never starts with what an earlier run
    // left behind.
    m_dir = fs::temp_directory_path() /
            ("list_image_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // A load makes the ini file's folder the current one; it is put back.
    std::error_code error;
    // The working folder is saved because a load changes it, and TearDown puts it back before the
    // test folder is removed.
    m_cwd = fs::current_path(error);
  }
  void TearDown() override {
    std::error_code error;
    if (!m_cwd.empty()) fs::current_path(m_cwd, error);
    fs::remove_all(m_dir);
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteStringToFile(Path(name), bytes, "wb"));
  }
  std::string Read(const std::string& name) const {
    std::string bytes;
    ReadFileToString(Path(name), &bytes, "rb");
    return bytes;
  }
  // Writes `bytes` to a new file renamed over `name`, as a writer that
  // replaces a file does: a mapping of the old one never sees the change.
  void Replace(const std::string& name, const std::string& bytes) {
    // The rename puts another file at the same path, while the file a mapping already holds stays
    // as it was.
    Write(name + ".next", bytes);
    fs::rename(Path(name + ".next"), Path(name));
  }

  // Lists of every kind: hosts with an [Extra] file (a name in the code
  // page, an address, a final dot), URLs, text, a list whose plain file is
  // missing, and one that names no file.
  std::vector<CSourcedList> SampleLists() {
    CBase64 base64;
    // The expected entries further down show what the loader makes of these lines: lower case, the
    // final dot gone, and the address and the code-page name in the forms it gives them.
    Write("hosts.txt", "Black.Example.\r\nwww.bad.com\n\xD6\xD0\xCE\xC4.cn\n0x7f.1\n");
    Write("extra.txt", base64.Encode("Extra.Example") + "\n");
    Write("urls.txt", "/ads/\nHTTP://Black.Example:80//x/./y\nbanner\n");
    Write("words.txt", "Casino\nPOKER\n");
    // The fourth list names a plain file that doesn't exist, and the fifth names no file at all.
    // These cover the cases where plainLoaded is false and where stamps show no file.
    return {LoadSourcedList(Path("hosts.txt"), Path("extra.txt"), ELK_HOST),
            LoadSourcedList(Path("urls.txt"), "", ELK_URL),
            LoadSourcedList(Path("words.txt"), "", ELK_TEXT),
            LoadSourcedList(Path("missing.txt"), Path("extra.txt"), ELK_HOST),
            LoadSourcedList("", "", ELK_HOST)};
  }
  std::string SampleImage() {
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a helper that returns
    // a value.
    EXPECT_TRUE(WriteListImage(Path("lists.img"), SampleLists(), &error)) << error;
    return Read("lists.img");
  }

  fs::path m_dir;
  fs::path m_cwd;
};

TEST_F(ListImageTest, ListsFromTheImageAnswerAsTheListsItWasWrittenFrom) {
  const std::vector<CSourcedList> written = SampleLists();
  std::string error;
  ASSERT_TRUE(WriteListImage(Path("lists.img"), written, &error)) << error;
  // The image is expected to have mode 0600 exactly, with no group or other bits.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(Path("lists.img")).permissions());
  std::vector<CSourcedList> read;
  {
    CListImage image;
    std::string why;
    ASSERT_TRUE(image.Open(Path("lists.img"), &why)) << why;
    read = image.Lists();
  }
  // The lists outlive the image object: they keep the mapping.
  ASSERT_EQ(written.size(), read.size());
  // The probes cover an exact name, a subdomain, a trailing dot, a parent of an entry, a bare
  // label, URLs, substrings and the empty string. Together they exercise Contains, MatchesDomainOf
  // and OccursIn on both sides.
  const std::string probes[] = {
      "black.example",
      "x.black.example",
      "black.example.",
      "bad.com",
      "www.bad.com",
      "xn--fiq228c.cn",
      "127.0.0.1",
      "extra.example",
      "example",
      "http://a/ads/x",
      "http://black.example/x/y",
      "/banner.gif",
      "casino royale",
      "poker",
      "",
  };
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE("list " + std::to_string(i));
    const CSourcedList& w = written[i];
    const CSourcedList& r = read[i];
    EXPECT_EQ(w.keys, r.keys);
    EXPECT_EQ(w.plainLoaded, r.plainLoaded);
    // SameFileAs compares only the path, presence and identity, so the recent flag and the text
    // hashes are compared one by one below.
    EXPECT_TRUE(r.plain.SameFileAs(w.plain));
    EXPECT_TRUE(r.extra.SameFileAs(w.extra));
    EXPECT_EQ(w.plain.recent, r.plain.recent);
    EXPECT_EQ(w.plain.textHash, r.plain.textHash);
    EXPECT_EQ(w.extra.textHash, r.extra.textHash);
    EXPECT_EQ(w.entries.Entries(), r.entries.Entries());
    for (const std::string& probe : probes) {
      EXPECT_EQ(w.entries.Contains(probe), r.entries.Contains(probe)) << probe;
      EXPECT_EQ(w.entries.MatchesDomainOf(probe), r.entries.MatchesDomainOf(probe)) << probe;
      EXPECT_EQ(w.entries.OccursIn(probe), r.entries.OccursIn(probe)) << probe;
    }
  }
  // What the sample holds, so that the comparisons above compare something.
  EXPECT_EQ(
      (Entries{"127.0.0.1", "black.example", "extra.example", "www.bad.com", "xn--fiq228c.cn"}),
      read[0].entries.Entries());
  // The hosts list read its plain file, while list 3's plain file is missing, so it holds only the
  // extra file's entry.
  EXPECT_TRUE(read[0].plainLoaded);
  EXPECT_FALSE(read[3].plainLoaded);
  EXPECT_EQ(Entries{"extra.example"}, read[3].entries.Entries());
  EXPECT_TRUE(read[4].entries.empty());
  EXPECT_TRUE(read[1].entries.OccursIn("http://a/ads/x"));
}

TEST_F(ListImageTest, DamagedImagesAreRefused) {
  // An image over 1000 bytes makes sure that cuts and flips at half the size and near the end fall
  // inside the arrays.
  const std::string good = SampleImage();
  ASSERT_GT(good.size(), 1000u);
  const auto cut = [](size_t size) { return [size](std::string& b) { b.resize(size); }; };
  // XOR with 0x20 always changes the byte, so each flip is a real change.
  const auto flip = [](size_t at) { return [at](std::string& b) { b[at] ^= 0x20; }; };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* why;
  };
  // The expected reasons also show the order of the checks. A size below the 80-byte header is
  // refused before anything else. The magic, format, fingerprint and program version are refused
  // by name before the checksum. A flipped list count turns 5 into 5 ^ 0x20 = 37 and is caught
  // only as a bad checksum, so the count is not trusted before the checksum passes. RecordAt(5) =
  // 1120 lies past the five records, in the data where the paths are.
  const Case cases[] = {
      {"empty", cut(0), "missing, empty or unreadable"},
      {"cut inside the header", cut(40), "shorter than a header"},
      {"only the header", cut(kHeaderBytes), "not the size it was written with"},
      {"cut inside the records", cut(RecordAt(1) + 3), "not the size it was written with"},
      {"cut in half", cut(good.size() / 2), "not the size it was written with"},
      {"last byte missing", cut(good.size() - 1), "not the size it was written with"},
      {"a byte more", [](std::string& b) { b.push_back('\0'); },
       "not the size it was written with"},
      {"magic", flip(0), "no list image"},
      {"format", flip(8), "another format"},
      {"list count", flip(kListCountAt), "bad checksum"},
      {"checksum", flip(24), "bad checksum"},
      {"fingerprint", flip(32), "another form of entries"},
      {"program version", flip(kProgramAt), "another program version"},
      {"another version",
       [](std::string& b) { std::memcpy(b.data() + kProgramAt, "0.0.1\0\0\0", 8); },
       "another program version"},
      {"a record", flip(RecordAt(0) + kCountAt), "bad checksum"},
      {"a path", flip(RecordAt(5) + 2), "bad checksum"},
      {"the middle", flip(good.size() / 2), "bad checksum"},
      {"the last byte", flip(good.size() - 1), "bad checksum"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    // Each damaged copy is written through Replace, so Open maps a new file each time.
    Replace("damaged.img", bytes);
    CListImage image;
    std::string why;
    EXPECT_FALSE(image.Open(Path("damaged.img"), &why)) << c.name;
    EXPECT_EQ(c.why, why) << c.name;
    EXPECT_TRUE(image.Lists().empty()) << c.name;
  }
  CListImage image;
  // A file that doesn't exist is refused, and lists.img, which none of the cases touched, still
  // opens.
  EXPECT_FALSE(image.Open(Path("none.img")));
  EXPECT_TRUE(image.Open(Path("lists.img")));
}

TEST_F(ListImageTest, ForgedImagesAreRefusedPastTheChecksum) {
  const std::string good = SampleImage();
  // The first list (hosts) has entries; the last names no file and has none.
  const size_t hosts = RecordAt(0);
  // This is the fifth list, which names no file and has no entries.
  const size_t none = RecordAt(4);
  ASSERT_GT(Get64(good, hosts + kCountAt), 1u);
  // The image is smaller than 64 records would need, 13392 bytes, which the "records past the end"
  // case depends on.
  ASSERT_LT(good.size(), RecordAt(64));
  struct Case {
    const char* name;
    std::function<void(std::string&)> forge;
    const char* why;
  };
  // Cases 65 and 64 split the list count check: 65 is over the most an image holds, while 64
  // passes that check and fails because the records run past the end. An offset of 8 points into
  // the header and an offset of 80 points at the first record. Both are multiples of 8 and are
  // still refused, so arrays must lie in the data. A first blob byte of 0xFF puts the first entry
  // after the next one, which FromArrays refuses.
  const Case cases[] = {
      {"more lists than an image holds", [](std::string& b) { Put32(b, kListCountAt, 65); },
       "list count out of bounds"},
      {"records past the end", [](std::string& b) { Put32(b, kListCountAt, 64); },
       "list records cut short"},
      {"unknown form", [&](std::string& b) { Put32(b, hosts + kKeysAt, 3); },
       "list form or flags out of bounds"},
      {"unknown list flag", [&](std::string& b) { Put32(b, hosts + kFlagsAt, 2); },
       "list form or flags out of bounds"},
      {"unknown stamp flag", [&](std::string& b) { Put32(b, hosts + kPlainStampFlagsAt, 4); },
       "file stamp out of bounds"},
      {"path past the end",
       [&](std::string& b) { Put64(b, hosts + kPlainPathOffsetAt, b.size() - 2); },
       "file stamp out of bounds"},
      {"path in the header", [&](std::string& b) { Put64(b, hosts + kPlainPathOffsetAt, 8); },
       "file stamp out of bounds"},
      {"count beyond slot numbers",
       [&](std::string& b) { Put64(b, hosts + kCountAt, uint64_t{1} << 40); },
       "array out of bounds"},
      {"blob past the end", [&](std::string& b) { Put64(b, hosts + kBlobOffsetAt, b.size() - 1); },
       "array out of bounds"},
      {"blob longer than the file",
       [&](std::string& b) { Put64(b, hosts + kBlobSizeAt, ~uint64_t{0} - 4); },
       "array out of bounds"},
      {"offsets not aligned",
       [&](std::string& b) {
         // Adding 4 to an offset that starts on a multiple of 8 leaves it off that boundary.
         Put64(b, hosts + kOffsetsOffsetAt, Get64(b, hosts + kOffsetsOffsetAt) + 4);
       },
       "array out of bounds"},
      {"offsets over the records", [&](std::string& b) { Put64(b, hosts + kOffsetsOffsetAt, 80); },
       "array out of bounds"},
      {"slots past the end",
       [&](std::string& b) {
         Put64(b, hosts + kSlotCountAt, Get64(b, hosts + kSlotCountAt) + 1000);
       },
       "array out of bounds"},
      {"slot count beyond 2^32",
       [&](std::string& b) { Put64(b, hosts + kSlotCountAt, (uint64_t{1} << 32) + 2); },
       "array out of bounds"},
      {"one entry more",
       [&](std::string& b) { Put64(b, hosts + kCountAt, Get64(b, hosts + kCountAt) + 1); },
       "entries or hash table malformed"},
      {"longest entry wrong",
       [&](std::string& b) { Put64(b, hosts + kMaxLengthAt, Get64(b, hosts + kMaxLengthAt) - 1); },
       "entries or hash table malformed"},
      {"entries out of order", [&](std::string& b) { b[Get64(b, hosts + kBlobOffsetAt)] = '\xFF'; },
       "entries or hash table malformed"},
      {"hash table emptied",
       [&](std::string& b) {
         // Each slot is 8 bytes, so the slot count times 8 zeroes the whole table.
         std::memset(b.data() + Get64(b, hosts + kSlotsOffsetAt), 0,
                     Get64(b, hosts + kSlotCountAt) * 8);
       },
       "entries or hash table malformed"},
      {"empty list with a blob", [&](std::string& b) { Put64(b, none + kBlobSizeAt, 8); },
       "arrays of an empty list"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.forge(bytes);
    // Sealing each forgery gives it the current version, fingerprint, size and checksum, so only
    // the forged field can cause the refusal.
    ASSERT_TRUE(SealListImage(&bytes));
    CListImage image;
    std::string why;
    EXPECT_FALSE(ParseBytes(bytes, &image, &why)) << c.name;
    EXPECT_EQ(c.why, why) << c.name;
    EXPECT_TRUE(image.Lists().empty()) << c.name;
  }
  std::string sealed = good;
  ASSERT_TRUE(SealListImage(&sealed));
  // WriteListImage already seals what it writes, so sealing a good image again changes no byte.
  EXPECT_EQ(good, sealed);
  // At 79 bytes the string is one byte short of a header, so SealListImage refuses it and leaves
  // it unchanged.
  std::string tooShort(kHeaderBytes - 1, '\0');
  EXPECT_FALSE(SealListImage(&tooShort));
}

TEST_F(ListImageTest, TakeWantsTheFilesAsTheyWere) {
  CBase64 base64;
  struct Case {
    const char* name;
    std::function<void(ListImageTest&)> change;
    std::string plain, extra;
    EListKeys keys;
    bool taken;
  };
  // Moving the time forward 5 seconds changes the file's identity as stat sees it, while the text
  // stays the same.
  const auto touch = [](const char* name) {
    return [name](ListImageTest& t) {
      fs::last_write_time(t.Path(name),
                          fs::last_write_time(t.Path(name)) + std::chrono::seconds(5));
    };
  };
  // Both files hold 12 bytes before and after replacement, so a size check alone would not catch
  // the change. In the in-place case the time is also put back, and stat may see no change at all.
  // There, because the file was just written, the stamp is recent, and only the text comparison
  // refuses the file. In "missing file made", m.txt was absent when its list was made and is
  // present now.
  const Case cases[] = {
      {"unchanged", [](ListImageTest&) {}, "a.txt", "e.txt", ELK_HOST, true},
      {"plain file touched", touch("a.txt"), "a.txt", "e.txt", ELK_HOST, false},
      {"extra file touched", touch("e.txt"), "a.txt", "e.txt", ELK_HOST, false},
      {"replaced by another of the same size",
       [](ListImageTest& t) { t.Replace("a.txt", "b.com\nb.org\n"); }, "a.txt", "e.txt", ELK_HOST,
       false},
      {"rewritten in place at the same size and time",
       [](ListImageTest& t) {
         const auto time = fs::last_write_time(t.Path("a.txt"));
         t.Write("a.txt", "b.com\nb.org\n");
         fs::last_write_time(t.Path("a.txt"), time);
       },
       "a.txt", "e.txt", ELK_HOST, false},
      {"plain file removed", [](ListImageTest& t) { fs::remove(t.Path("a.txt")); }, "a.txt",
       "e.txt", ELK_HOST, false},
      {"missing file made", [](ListImageTest& t) { t.Write("m.txt", "new.com\n"); }, "a.txt",
       "m.txt", ELK_HOST, false},
      {"another form", [](ListImageTest&) {}, "a.txt", "e.txt", ELK_URL, false},
      {"another file", [](ListImageTest&) {}, "e.txt", "e.txt", ELK_HOST, false},
  };
  // The files are written again and m.txt removed at the top of each case, so each case starts
  // from the same state whatever the last one changed.
  for (const Case& c : cases) {
    Write("a.txt", "a.com\na.org\n");
    Write("e.txt", base64.Encode("x.com") + "\n");
    fs::remove(Path("m.txt"));
    std::string error;
    // Both lists come from a.txt and differ only in their extra file, so Take has to match on both
    // paths, not on the plain one alone.
    ASSERT_TRUE(WriteListImage(Path("lists.img"),
                               {LoadSourcedList(Path("a.txt"), Path("e.txt"), ELK_HOST),
                                LoadSourcedList(Path("a.txt"), Path("m.txt"), ELK_HOST)},
                               &error))
        << error;
    c.change(*this);
    CListImage image;
    ASSERT_TRUE(image.Open(Path("lists.img"))) << c.name;
    CSourcedList list;
    bool settled = false;
    // The taken list merges the plain file's entries with the extra file's x.com.
    EXPECT_EQ(c.taken, image.Take(Path(c.plain), Path(c.extra), c.keys, &list, &settled)) << c.name;
    if (c.taken) {
      EXPECT_EQ((Entries{"a.com", "a.org", "x.com"}), list.entries.Entries()) << c.name;
    } else {
      // A refused Take leaves the list untouched, so the default list here is still empty.
      EXPECT_TRUE(list.entries.empty()) << c.name;
    }
  }
}

TEST_F(ListImageTest, RecentFileIsTakenOnlyWithTheSameText) {
  // Files written just now have recent stamps; an old stamp is trusted by
  // stat alone.
  struct Case {
    const char* name;
    bool recent;
    uint64_t textHashChange;
    bool taken;
  };
  const Case cases[] = {
      {"recent, same text", true, 0, true},
      {"recent, other text", true, 1, false},
      {"settled, other text", false, 1, true},
  };
  // a.txt is written once before the loop, so every case's stamp is recent when it is made. Each
  // case then forges recent and textHash before writing the image.
  Write("a.txt", "a.com\n");
  for (const Case& c : cases) {
    CSourcedList list = LoadSourcedList(Path("a.txt"), "", ELK_HOST);
    ASSERT_TRUE(list.plain.recent) << c.name;
    // A stamp that is not recent is trusted on stat alone. A changed hash is then never looked at,
    // which is why the third case is taken.
    list.plain.recent = c.recent;
    list.plain.textHash += c.textHashChange;
    std::string error;
    ASSERT_TRUE(WriteListImage(Path("lists.img"), {list}, &error)) << error;
    CListImage image;
    ASSERT_TRUE(image.Open(Path("lists.img"))) << c.name;
    CSourcedList taken;
    // settled starts true so that the check below sees Take set it to false.
    bool settled = true;
    EXPECT_EQ(c.taken, image.Take(Path("a.txt"), "", ELK_HOST, &taken, &settled)) << c.name;
    if (c.taken) {
      // The file is still just written, so the stamp Take gives is recent again and nothing has
      // settled.
      EXPECT_TRUE(taken.plain.recent) << c.name;
      EXPECT_FALSE(settled) << c.name;
    }
  }
}

TEST_F(ListImageTest, ImageThatCantBeWrittenLeavesNothing) {
  // A regular file stands where the image's folder would be, so the folder can't be made.
  Write("file", "x");
  std::string error;
  EXPECT_FALSE(WriteListImage(Path("file/lists.img"), SampleLists(), &error));
  EXPECT_NE(std::string::npos, error.find("folder")) << error;
  fs::create_directories(m_dir / "ro");
  // The folder can be read and entered but not written, so no new file can be made in it for the
  // rename.
  fs::permissions(m_dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  error.clear();
  const bool written = WriteListImage(Path("ro/lists.img"), SampleLists(), &error);
  // Write permission is given back before the checks, so TearDown can remove the folder whatever
  // they find.
  fs::permissions(m_dir / "ro", fs::perms::owner_all);
  // Root bypasses the folder's modes and could write there, so the checks only hold for other
  // users. An empty folder shows that no partly written file was left behind.
  if (geteuid() != 0) {
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, error.find("can't be written")) << error;
    EXPECT_TRUE(fs::is_empty(m_dir / "ro"));
  }
}

TEST(ListImageDirTest, CacheFolderPerUserStateFolderForTheService) {
  const struct {
    const char* name;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::string dir;
  } cases[] = {
      {"variable", "/x/cache", "/home/u", "/x/cache/ombrel/"},
      {"empty variable", "", "/home/u", "/home/u/.cache/ombrel/"},
      {"no variable", std::nullopt, "/home/u", "/home/u/.cache/ombrel/"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  // ScopedEnv sets a variable, or removes it when given nullopt, for its own scope. The cases show
  // that an empty XDG_CACHE_HOME counts as unset and that HOME/.cache is used after it.
  for (const auto& c : cases) {
    const ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.dir, ListImageDir()) << c.name;
  }
  // The switch lasts for the process, so it is made in a child of its own.
  EXPECT_EXIT(
      {
        setenv("OMBREL_ROOT", "/r", 1);
        setenv("XDG_CACHE_HOME", "/x/cache", 1);
        platform::UseSystemFolders();
        std::exit(ListImageDir() == "/r/var/lib/ombrel/" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ListImageDirTest, OneImagePerIniFile) {
  // With no folder there is no image path.
  EXPECT_EQ("", ListImagePath("", "/etc/ombrel/tarnwick.ini"));
  const std::string a = ListImagePath("/c/", "/a/tarnwick.ini");
  // Two ini files with the same name in different folders get different images, so the name comes
  // from the whole path.
  const std::string b = ListImagePath("/c/", "/b/tarnwick.ini");
  EXPECT_EQ(a, ListImagePath("/c/", "/a/tarnwick.ini"));
  EXPECT_NE(a, b);
  EXPECT_EQ(0u, a.rfind("/c/lists-", 0)) << a;
  // The path is "/c/lists-", then the hash digits, then ".img".
  EXPECT_EQ(a.size() - 4, a.rfind(".img")) << a;
}

// Loads through CProxyConfig with an image folder: what the proxy does at a
// start and at each update.
class ProxyConfigImageTest : public ListImageTest {
 public:
  void SetUp() override {
    ListImageTest::SetUp();
    WriteFiles();
  }
  void WriteFiles() {
    CBase64 base64;
    Write("black.txt", "Bad.com\nworse.org\n");
    Write("extra.txt", base64.Encode("extra.net") + "\n");
    Write("urls.txt", "/ads/\nbanner\n");
    WriteIni("black.txt");
  }
  void WriteIni(const std::string& black) {
    // The ini starts with a UTF-8 byte order mark and uses CRLF line ends. The black hosts come
    // from both an [Option] file and an [Extra] file, while the URLs have no extra file.
    Write("tarnwick.ini",
          "\xEF\xBB\xBF[Option]\r\nBlackHostFile=" + black +
              "\r\nBlackUrlFile=urls.txt\r\n[Extra]\r\nBlackHostFile=extra.txt\r\n");
  }
  // A configuration of the files above; `image` keeps its image in
  // "cache/".
  void Prepare(CProxyConfig& config, bool image = true) {
    config.m_strIniFile = Path("tarnwick.ini");
    config.m_strWorkIniFile = Path("work.ini");
    // The image folder is only given when `image` is true, so Expected loads from the files alone.
    if (image) config.m_strListImageDir = Path("cache") + "/";
  }
  std::string ImagePath() const { return ListImagePath(Path("cache") + "/", Path("tarnwick.ini")); }
  // Every list as a load without image gives it.
  std::vector<Entries> Expected() {
    CProxyConfig config;
    Prepare(config, false);
    config.Load();
    return AllEntries(config);
  }
  static std::vector<Entries> AllEntries(CProxyConfig& config) {
    const CFilterLists& l = config.m_lists;
    return {l.m_setWhiteHost.Entries(),  l.m_setBlackHost.Entries(), l.m_setBlackUrl.Entries(),
            l.m_setDangerHost.Entries(), l.m_setDangerUrl.Entries(), l.m_setDangerImgUrl.Entries()};
  }
  // Rewrites the image with "planted.example" as the black hosts, the
  // stamps kept: a load that shows it took the list from the image.
  void Plant() {
    // The opened image keeps its mapping only until its lists are copied out. WriteListImage then
    // replaces the file by rename, so the lists can go on reading the old mapping.
    CListImage image;
    ASSERT_TRUE(image.Open(ImagePath()));
    std::vector<CSourcedList> lists = image.Lists();
    image = CListImage();
    bool planted = false;
    for (CSourcedList& list : lists) {
      if (list.plain.path == Path("black.txt")) {
        // The stamps stay as written, so Take still accepts this list while the files are
        // unchanged. A load that shows "planted.example" can only have taken it from the image.
        list.entries = CFilterList(Entries{"planted.example"});
        planted = true;
      }
    }
    ASSERT_TRUE(planted);
    std::string error;
    ASSERT_TRUE(WriteListImage(ImagePath(), lists, &error)) << error;
  }
};

TEST_F(ProxyConfigImageTest, LaterStartsTakeTheListsFromTheImage) {
  {
    CProxyConfig first;
    Prepare(first);
    EXPECT_TRUE(first.Load());
    EXPECT_EQ(Expected(), AllEntries(first));
  }
  ASSERT_TRUE(fs::exists(ImagePath()));
  // The image folder is made with mode 0700 and the image file with mode 0600.
  EXPECT_EQ(fs::perms::owner_all, fs::status(Path("cache")).permissions());
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(ImagePath()).permissions());
  Plant();
  CProxyConfig second;
  Prepare(second);
  std::vector<std::string> problems;
  EXPECT_TRUE(second.Load(&problems));
  EXPECT_TRUE(problems.empty());
  // The planted black hosts show that the second load used the image, and the URL list shows that
  // the lists left alone come back whole.
  EXPECT_EQ(Entries{"planted.example"}, second.m_lists.m_setBlackHost.Entries());
  EXPECT_EQ((Entries{"/ads/", "banner"}), second.m_lists.m_setBlackUrl.Entries());
  // A substring lookup works on a list that reads from the mapping.
  EXPECT_TRUE(MatchSubstring(second.m_lists.m_setBlackUrl, "http://a/x/banner.gif"));
}

TEST_F(ProxyConfigImageTest, StaleOrDamagedImageIsPassedOverAndWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void(ProxyConfigImageTest&)> change;
  };
  // The damaged bytes go to a new file that is renamed into place, the same way a new image is
  // written.
  const auto damageImage = [](std::function<void(std::string&)> damage) {
    return [damage](ProxyConfigImageTest& t) {
      std::string bytes;
      ASSERT_TRUE(ReadFileToString(t.ImagePath(), &bytes, "rb"));
      damage(bytes);
      ASSERT_TRUE(WriteStringToFile(t.ImagePath() + ".next", bytes, "wb"));
      fs::rename(t.ImagePath() + ".next", t.ImagePath());
    };
  };
  // Moving a time back an hour counts as a change, just as moving it forward does. At 300 bytes,
  // the cut falls 12 bytes into the second record, which starts at 288. RecordAt(1) + 9 = 297 is a
  // byte of that record's entry count. At 50 bytes, the cut falls inside the 80-byte header.
  const Case cases[] = {
      {"list file touched",
       [](ProxyConfigImageTest& t) {
         fs::last_write_time(t.Path("black.txt"),
                             fs::last_write_time(t.Path("black.txt")) - std::chrono::hours(1));
       }},
      {"list file replaced by another of the same size",
       [](ProxyConfigImageTest& t) { t.Replace("black.txt", "Bad.net\nworse.com\n"); }},
      {"list file rewritten in place, its time put back",
       [](ProxyConfigImageTest& t) {
         const auto time = fs::last_write_time(t.Path("black.txt"));
         t.Write("black.txt", "Bad.net\nworse.com\n");
         fs::last_write_time(t.Path("black.txt"), time);
       }},
      {"extra file removed", [](ProxyConfigImageTest& t) { fs::remove(t.Path("extra.txt")); }},
      {"ini file names another list",
       [](ProxyConfigImageTest& t) {
         t.Write("black2.txt", "other.example\n");
         t.WriteIni("black2.txt");
       }},
      {"image removed", [](ProxyConfigImageTest& t) { fs::remove(t.ImagePath()); }},
      {"image empty", damageImage([](std::string& b) { b.clear(); })},
      {"image cut in the header", damageImage([](std::string& b) { b.resize(50); })},
      {"image cut in the records", damageImage([](std::string& b) { b.resize(300); })},
      {"image cut in the arrays", damageImage([](std::string& b) { b.resize(b.size() - 9); })},
      {"image byte flipped in a record",
       damageImage([](std::string& b) { b[RecordAt(1) + 9] ^= 1; })},
      {"image byte flipped in the arrays",
       damageImage([](std::string& b) { b[b.size() - 20] ^= 1; })},
      {"image of another version",
       damageImage([](std::string& b) { std::memcpy(b.data() + kProgramAt, "9.9.9", 5); })},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh folder and a new first load, so an image written again by one
    // case never carries over into the next.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    WriteFiles();
    {
      CProxyConfig first;
      Prepare(first);
      first.Load();
    }
    Plant();
    c.change(*this);
    CProxyConfig second;
    Prepare(second);
    EXPECT_TRUE(second.Load()) << c.name;
    // Expected loads without an image. Comparing against it shows that the second load read the
    // files and not the planted image.
    const std::vector<Entries> expected = Expected();
    EXPECT_EQ(expected, AllEntries(second)) << c.name;
    // This check makes sure the comparison above could tell the two apart.
    EXPECT_NE(Entries{"planted.example"}, expected[1]) << c.name;
    // The image was written again, and a start from it now gives the same.
    CListImage image;
    std::string why;
    // The second load must have written a new image that passes every check. The third load, which
    // takes its lists from that image, must give the same lists.
    EXPECT_TRUE(image.Open(ImagePath(), &why)) << c.name << ": " << why;
    CProxyConfig third;
    Prepare(third);
    third.Load();
    EXPECT_EQ(expected, AllEntries(third)) << c.name;
  }
}

TEST_F(ProxyConfigImageTest, UpdateTakesTheImageAndRewritesItAfterAChange) {
  CProxyConfig config;
  Prepare(config);
  config.Load();
  Plant();
  // An update with nothing changed reads no file.
  config.Load();
  EXPECT_EQ(Entries{"planted.example"}, config.m_lists.m_setBlackHost.Entries());
  // The new content is longer, so the file's stamp no longer matches. This update reads the file
  // again and no longer shows the planted list.
  Write("black.txt", "Bad.com\nworse.org\nnew.example\n");
  config.Load();
  // The plain file's new entries are merged with the [Extra] file's extra.net.
  const Entries changed{"bad.com", "extra.net", "new.example", "worse.org"};
  EXPECT_EQ(changed, config.m_lists.m_setBlackHost.Entries());
  EXPECT_TRUE(MatchDomain(config.m_lists.m_setBlackHost, "www.new.example"));
  // A fresh start gets the changed list from the image that the update wrote again.
  CProxyConfig restarted;
  Prepare(restarted);
  restarted.Load();
  EXPECT_EQ(changed, restarted.m_lists.m_setBlackHost.Entries());
}

TEST_F(ProxyConfigImageTest, MissingPlainFileKeepsWhatTheListHeld) {
  // As without image: an update keeps what a list held when its plain file
  // is gone, and merges the extra entries in; a start has nothing to keep.
  CProxyConfig config;
  Prepare(config);
  config.Load();
  fs::remove(Path("black.txt"));
  const Entries kept{"bad.com", "extra.net", "worse.org"};
  // Two updates in a row: the second keeps the same entries the first kept.
  for (int update = 0; update < 2; ++update) {
    config.Load();
    EXPECT_EQ(kept, config.m_lists.m_setBlackHost.Entries()) << "update " << update;
  }
  CProxyConfig restarted;
  Prepare(restarted);
  restarted.Load();
  // A fresh start has nothing held before, so it gets only the extra file's entry, which is the
  // same as a load without an image.
  EXPECT_EQ(Entries{"extra.net"}, restarted.m_lists.m_setBlackHost.Entries());
  EXPECT_EQ(Expected(), AllEntries(restarted));
}

TEST_F(ProxyConfigImageTest, ImageThatCantBeWrittenIsNoProblem) {
  // A file named "cache" stands where the image folder would be made.
  Write("cache", "a file where the folder would be");
  CProxyConfig config;
  Prepare(config);
  std::vector<std::string> problems;
  // A failed image write adds no problem to the list. The lists still come from the files as
  // usual.
  EXPECT_TRUE(config.Load(&problems));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(Expected(), AllEntries(config));
}

}  // namespace
