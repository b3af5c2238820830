/*
 * Checks CFilterList against the plain scans of filter_list_scans.h and an exact lookup in a
 * std::set. It covers hand-picked cases for each of the three lookups, the order and uniqueness of
 * entries, copy-on-write changes, and the memory count. It then compares probe by probe on random
 * sets, for lists built at once, grown by Insert and Merge, and read in place from copied arrays.
 * Further cases cover the checks FromArrays makes on damaged arrays, and threads racing on the
 * first substring search. Random sets come from fixed seeds, so a failure repeats.
 */
#include "config/filter_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/filter_list_scans.h"

namespace {

using filter_scans::ScanDomain;
using filter_scans::ScanSubstring;

using Entries = std::vector<std::string>;

// Equality as a plain lookup in the ordered set.
bool ScanExact(const std::set<std::string>& list, const std::string& key) {
  // The reference for MatchExact, next to the two scans from the header; count on a std::set is 0
  // or 1.
  return list.count(key) != 0;
}

// Keeps exactly `size` bytes, NULs included: Bytes("a\0b", 3) has size 3, while
// std::string("a\0b") would stop at the NUL and have size 1.
std::string Bytes(const char* data, size_t size) {
  return std::string(data, size);
}

// Each case goes through both the free function and the member, so the two must give the same
// answer.
TEST(CFilterListTest, MatchDomainTable) {
  struct Case {
    const char* name;
    Entries entries;
    std::string host;
    bool expected;
  };
  // "port kept" is false because the caller strips the port. In "dot entry after empty label",
  // "a..b" ends with ".b" and the byte before that is '.', so it matches. The empty entry matches
  // only "" or a host ending in '.', because "." + "" is ".".
  const Case cases[] = {
      {"equal", {"a.b"}, "a.b", true},
      {"two labels before", {"a.b"}, "x.y.a.b", true},
      {"no dot before", {"a.b"}, "xa.b", false},
      {"entry is a prefix", {"a.b"}, "a.b.c", false},
      {"port kept", {"a.b"}, "a.b:80", false},
      {"entry longer than host", {"a.b"}, "b", false},
      {"last label only", {"b"}, "a.b", true},
      {"middle label", {"b"}, "a.b.c", false},
      {"one of several", {"q.r", "zz", "a.b", "c"}, "x.a.b", true},
      {"case differs", {"a.b"}, "A.B", false},
      {"dot entry equal", {".b"}, ".b", true},
      {"dot entry after empty label", {".b"}, "a..b", true},
      {"dot entry after plain label", {".b"}, "a.b", false},
      {"host ends with dot", {"a.b"}, "a.b.", false},
      {"entry ends with dot", {"b."}, "a.b.", true},
      {"empty host", {"a.b"}, "", false},
      {"empty list", {}, "a.b", false},
      {"empty entry, empty host", {""}, "", true},
      {"empty entry, host ends with dot", {""}, "a.", true},
      {"empty entry, plain host", {""}, "a.b", false},
      {"NUL inside", {Bytes("a\0b", 3)}, Bytes("x.a\0b", 5), true},
      {"NUL is no dot", {"b"}, Bytes("a\0b", 3), false},
      {"high bytes", {"\xe4\xb8\xad.cn"}, "www.\xe4\xb8\xad.cn", true},
      {"high byte before", {"cn"}, "\xe4.cn", true},
      {"long host", {"a.b"}, std::string(300, 'x') + ".a.b", true},
  };
  for (const Case& c : cases) {
    // A fresh list per case, so no case sees another's entries.
    const CFilterList list(c.entries);
    EXPECT_EQ(c.expected, MatchDomain(list, c.host)) << c.name;
    EXPECT_EQ(c.expected, list.MatchesDomainOf(c.host)) << c.name;
  }
}

TEST(CFilterListTest, MatchSubstringTable) {
  struct Case {
    const char* name;
    Entries entries;
    std::string text;
    bool expected;
  };
  // In "only via failure link", the walk over "abc" heads toward "abcx" and fails at 'd'; "bcd" is
  // found only if the search resumes from the longest suffix already read ("bc"), not from the
  // start. "almost" repeats a prefix of "aab" so that the match must restart without losing the
  // 'a's already read.
  const Case cases[] = {
      {"fragment in path", {"/ads/"}, "http://a.b/x/ads/y.gif", true},
      {"fragment in query", {"/ads/"}, "http://a.b/page?next=/ads/1", true},
      {"fragment at start", {"http://"}, "http://a.b/", true},
      {"fragment at end", {".swf"}, "/movie.swf", true},
      {"no slash after", {"/ads/"}, "http://a.b/ads", false},
      {"case differs", {"banner"}, "/BANNER.gif", false},
      {"overlapping prefixes", {"abcd", "bce"}, "xabcex", true},
      {"only via failure link", {"abcx", "bcd"}, "abcd", true},
      {"nested entries", {"ab", "abc", "b"}, "xxb", true},
      {"almost", {"aab"}, "aaaaaaac", false},
      {"text shorter than entry", {"abc"}, "ab", false},
      {"whole text", {"abc"}, "abc", true},
      {"empty text", {"a"}, "", false},
      {"empty list", {}, "anything", false},
      {"empty entry", {""}, "anything", true},
      {"empty entry, empty text", {""}, "", true},
      {"NUL in entry", {Bytes("a\0b", 3)}, Bytes("xa\0bx", 5), true},
      {"NUL in text only", {"ab"}, Bytes("a\0b", 3), false},
      {"high bytes", {"\xff\xfe", "\x80"}, "abc\xfe\xff\xfe", true},
      {"high bytes miss", {"\xff\xfe"}, "\xfe\xff\xfd", false},
      {"many first bytes",
       {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9", "j0"},
       "j0",
       true},
  };
  for (const Case& c : cases) {
    const CFilterList list(c.entries);
    EXPECT_EQ(c.expected, MatchSubstring(list, c.text)) << c.name;
    EXPECT_EQ(c.expected, list.OccursIn(c.text)) << c.name;
  }
}

TEST(CFilterListTest, MatchExactTable) {
  struct Case {
    const char* name;
    std::string key;
    bool expected;
  };
  // Holds an entry with a NUL inside and a single high byte, so equality must compare whole keys
  // byte for byte.
  const CFilterList list(
      Entries{"http://a.b/img.gif", "http://a.b/dir/", Bytes("n\0l", 3), "\xe4"});
  const Case cases[] = {
      {"equal", "http://a.b/img.gif", true},
      {"trailing slash added", "http://a.b/img.gif/", false},
      {"trailing slash removed", "http://a.b/dir", false},
      {"upper case", "http://A.b/img.gif", false},
      {"prefix", "http://a.b/img", false},
      {"NUL inside", Bytes("n\0l", 3), true},
      {"cut at NUL", "n", false},
      {"high byte", "\xe4", true},
      {"empty key", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, MatchExact(list, c.key)) << c.name;
  // An empty list has no "" entry; a list holding "" matches the empty key, so emptiness and an
  // empty entry are told apart.
  EXPECT_FALSE(MatchExact(CFilterList(), ""));
  EXPECT_TRUE(MatchExact(CFilterList(Entries{""}), ""));
}

TEST(CFilterListTest, EntriesAreUniqueInUnsignedByteOrder) {
  // Nine inputs, two duplicates ("z", "a"), give seven entries. "\xe4" sorts last because bytes
  // compare unsigned, and Bytes("a\0", 2) falls between "a" and "ab" because '\0' < 'b'.
  const CFilterList list(Entries{"z", "\xe4", "a", "", "z", "A", Bytes("a\0", 2), "ab", "a"});
  EXPECT_EQ((Entries{"", "A", "a", Bytes("a\0", 2), "ab", "z", "\xe4"}), list.Entries());
  EXPECT_EQ(7u, list.size());
  EXPECT_TRUE(CFilterList().empty());
  EXPECT_TRUE(CFilterList().Entries().empty());
}

TEST(CFilterListTest, ChangesLeaveEarlierCopiesAlone) {
  CFilterList list(Entries{"a.b", "/ads/"});
  // The automaton is built before the copy, so `before` shares built data and must keep answering
  // from it after the changes below.
  list.PrepareSubstringSearch();
  const CFilterList before = list;

  list.Insert("c.d");
  list.Insert("a.b");  // already there
  MergeList(list, CFilterList(Entries{"/track", "a.b"}));
  EXPECT_EQ((Entries{"/ads/", "/track", "a.b", "c.d"}), list.Entries());
  EXPECT_TRUE(MatchDomain(list, "x.c.d"));
  EXPECT_TRUE(MatchSubstring(list, "/track.php"));
  EXPECT_TRUE(MatchExact(list, "c.d"));

  EXPECT_EQ((Entries{"/ads/", "a.b"}), before.Entries());
  EXPECT_FALSE(MatchDomain(before, "x.c.d"));
  EXPECT_FALSE(MatchSubstring(before, "/track.php"));
  EXPECT_TRUE(MatchSubstring(before, "/ads/"));
  EXPECT_FALSE(MatchExact(before, "c.d"));

  // Taken before Clear, so it keeps the four merged entries while `list` empties.
  const CFilterList merged = list;
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(MatchDomain(list, "a.b"));
  EXPECT_FALSE(MatchSubstring(list, "/ads/"));
  EXPECT_EQ(4u, merged.size());
  EXPECT_TRUE(MatchDomain(merged, "a.b"));

  // Merging into an empty list, or an empty list into one, and a list with
  // itself, keep the entries once.
  CFilterList empty;
  // Merging into an empty list, merging in an empty list, and merging a list with itself (the same
  // object as target and source) must each leave the entries once.
  MergeList(empty, merged);
  MergeList(empty, CFilterList());
  MergeList(empty, empty);
  EXPECT_EQ(merged.Entries(), empty.Entries());
  // The empty entry occurs in every text, so any text now matches here but not in `merged`, which
  // no longer shares data with `empty`.
  empty.Insert("");
  EXPECT_TRUE(MatchSubstring(empty, "zzz"));
  EXPECT_FALSE(MatchSubstring(merged, "zzz"));
}

TEST(CFilterListTest, MemoryCountsTheAutomatonOnceBuilt) {
  // MemoryBytes is 0 for the empty list; the substring automaton is built at the first
  // MatchSubstring, and the count must grow once it exists.
  const CFilterList list(Entries{"/ads/", "banner", "track.php?id="});
  EXPECT_EQ(0u, CFilterList().MemoryBytes());
  const size_t withoutAutomaton = list.MemoryBytes();
  EXPECT_GT(withoutAutomaton, 0u);
  EXPECT_TRUE(MatchSubstring(list, "/x/banner"));
  EXPECT_GT(list.MemoryBytes(), withoutAutomaton);
}

std::string RandomString(std::mt19937& rng, const std::string& alphabet, size_t minLength,
                         size_t maxLength) {
  // Length is uniform in [minLength, maxLength]; the alphabet must not be empty, since `pick`
  // ranges up to alphabet.size() - 1.
  std::uniform_int_distribution<size_t> length(minLength, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(length(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// One to three labels of one to three letters from "abcde", each followed by '.', then one of five
// endings; for example "ab.c.net".
std::string RandomHost(std::mt19937& rng) {
  static const char* const kTlds[] = {"com", "net", "org", "cn", "de"};
  std::uniform_int_distribution<int> labels(1, 3);
  std::string host;
  for (int i = labels(rng); i > 0; --i) host += RandomString(rng, "abcde", 1, 3) + ".";
  return host + kTlds[rng() % 5];
}

// Entries are kept in a std::set, whose std::string order compares chars as unsigned char; that is
// the order Entries() must return.
struct RandomSet {
  const char* name;
  std::set<std::string> entries;
  std::vector<std::string> probes;
};

// Builds 140 sets: 3 alphabets times 40 small rounds, 10 every-byte rounds and 10 host-like
// rounds.
std::vector<RandomSet> RandomSets(std::mt19937& rng) {
  std::vector<RandomSet> sets;
  // Small alphabets make overlaps, nested entries, dots and empty labels
  // frequent; probes are cut from the entries and grown around them.
  const std::string alphabets[] = {"ab.", "ab./", std::string("a.\0\xe4", 4)};
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 40; ++round) {
      RandomSet set{"small alphabet", {}, {}};
      // A count of 0 to 11, so some sets are empty; the test on foreign arrays skips those.
      const int count = static_cast<int>(rng() % 12);
      for (int i = 0; i < count; ++i) set.entries.insert(RandomString(rng, alphabet, 1, 5));
      // Rounds 0, 10, 20 and 30 of each alphabet add the empty entry.
      if (round % 10 == 0) set.entries.insert("");
      for (int i = 0; i < 60; ++i) set.probes.push_back(RandomString(rng, alphabet, 0, 10));
      for (const std::string& entry : set.entries) {
        set.probes.push_back(RandomString(rng, alphabet, 0, 2) + entry);
        // Dropping the first byte gives a probe that is one byte short of the entry.
        if (!entry.empty()) set.probes.push_back(entry.substr(1));
      }
      sets.push_back(std::move(set));
    }
  }
  // One entry with every byte value makes each row of resolved transitions
  // as wide as it gets, so only the shallow states have one and the walk
  // also runs through the deep states' failure links.
  std::string everyByte(256, '\0');
  for (int b = 0; b < 256; ++b) everyByte[b] = static_cast<char>(b);
  for (int round = 0; round < 10; ++round) {
    RandomSet set{"every byte value", {everyByte}, {}};
    // The set already holds its copy, so the shuffle changes only the entry the next round starts
    // with; round 0 uses bytes 0 to 255 in order.
    std::shuffle(everyByte.begin(), everyByte.end(), rng);
    // Long enough that few entries extend another: the trie stays deep.
    while (set.entries.size() < 400) set.entries.insert(RandomString(rng, "ab./", 5, 14));
    for (int i = 0; i < 300; ++i) set.probes.push_back(RandomString(rng, "ab./", 0, 40));
    for (const std::string& entry : set.entries) {
      // Each entry less its last byte, after a random prefix, walks deep into the trie and then
      // misses.
      set.probes.push_back(RandomString(rng, "ab./", 0, 6) + entry.substr(0, entry.size() - 1));
    }
    // The last entry in set order, with a byte in front.
    set.probes.push_back("x" + *set.entries.rbegin());
    sets.push_back(std::move(set));
  }
  for (int round = 0; round < 10; ++round) {
    RandomSet set{"host-like", {}, {}};
    for (int i = 0; i < 300; ++i) set.entries.insert(RandomHost(rng));
    for (int i = 0; i < 300; ++i) {
      set.probes.push_back(RandomHost(rng));
      // Bare hosts serve the domain lookup; the URL-shaped probes give the substring lookup hosts
      // inside longer text.
      set.probes.push_back("http://" + RandomHost(rng) + "/" + RandomString(rng, "abc./", 0, 20));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

TEST(CFilterListTest, LookupsAgreeWithPlainScans) {
  std::mt19937 rng(20240601);
  for (const RandomSet& set : RandomSets(rng)) {
    const CFilterList list(Entries(set.entries.begin(), set.entries.end()));
    // The entries are checked first, so a wrong build fails before any probe runs.
    ASSERT_EQ(Entries(set.entries.begin(), set.entries.end()), list.Entries()) << set.name;
    for (const std::string& probe : set.probes) {
      ASSERT_EQ(ScanDomain(set.entries, probe), MatchDomain(list, probe))
          << set.name << " domain " << probe << " in " << ::testing::PrintToString(set.entries);
      ASSERT_EQ(ScanSubstring(set.entries, probe), MatchSubstring(list, probe))
          << set.name << " substring " << probe << " in " << ::testing::PrintToString(set.entries);
      ASSERT_EQ(ScanExact(set.entries, probe), MatchExact(list, probe))
          << set.name << " exact " << probe;
    }
  }
}

TEST(CFilterListTest, ChangedListsAgreeWithPlainScans) {
  // Lists grown by Insert and Merge must answer like lists built at once.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::set<std::string> reference;
    CFilterList list;
    for (int step = 0; step < 8; ++step) {
      // Each step either inserts one entry of length 0 to 4, possibly empty, or merges 0 to 4
      // entries; 0 entries merges an empty list. Exact lookups are not compared here.
      if (rng() % 2 == 0) {
        const std::string entry = RandomString(rng, "ab.", 0, 4);
        reference.insert(entry);
        list.Insert(entry);
      } else {
        Entries more;
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
          more.push_back(RandomString(rng, "ab.", 1, 4));
        }
        reference.insert(more.begin(), more.end());
        MergeList(list, CFilterList(more));
      }
      ASSERT_EQ(Entries(reference.begin(), reference.end()), list.Entries());
      for (int i = 0; i < 20; ++i) {
        const std::string probe = RandomString(rng, "ab.", 0, 8);
        ASSERT_EQ(ScanDomain(reference, probe), MatchDomain(list, probe)) << probe;
        ASSERT_EQ(ScanSubstring(reference, probe), MatchSubstring(list, probe)) << probe;
      }
    }
  }
}

// Arrays copied out of a list into storage of their own, as a mapped file
// holds them.
struct OwnedArrays {
  std::string blob;
  std::vector<uint32_t> offsets;
  std::vector<uint64_t> slots;
  size_t maxLength = 0;

  // Copies count + 1 offsets, so the last offset (the blob's end) comes along.
  explicit OwnedArrays(const CFilterList& list) {
    const CFilterList::Arrays arrays = list.GetArrays();
    blob.assign(arrays.blob);
    offsets.assign(arrays.offsets, arrays.offsets + arrays.count + 1);
    slots.assign(arrays.slots, arrays.slots + arrays.slotCount);
    maxLength = arrays.maxLength;
  }
  CFilterList::Arrays View() const {
    CFilterList::Arrays arrays;
    arrays.blob = blob;
    arrays.offsets = offsets.data();
    // The count comes back as one less than the number of offsets.
    arrays.count = offsets.size() - 1;
    arrays.slots = slots.data();
    arrays.slotCount = slots.size();
    arrays.maxLength = maxLength;
    return arrays;
  }
};

TEST(CFilterListTest, ListOnForeignArraysAgreesWithPlainScans) {
  std::mt19937 rng(31);
  for (const RandomSet& set : RandomSets(rng)) {
    if (set.entries.empty()) continue;
    CFilterList list;
    {
      // The list alone keeps the storage alive.
      const auto owned = std::make_shared<const OwnedArrays>(
          CFilterList(Entries(set.entries.begin(), set.entries.end())));
      ASSERT_TRUE(CFilterList::FromArrays(owned->View(), owned, &list)) << set.name;
    }
    ASSERT_EQ(Entries(set.entries.begin(), set.entries.end()), list.Entries()) << set.name;
    for (const std::string& probe : set.probes) {
      ASSERT_EQ(ScanDomain(set.entries, probe), MatchDomain(list, probe)) << set.name << probe;
      ASSERT_EQ(ScanSubstring(set.entries, probe), MatchSubstring(list, probe))
          << set.name << probe;
      ASSERT_EQ(ScanExact(set.entries, probe), MatchExact(list, probe)) << set.name << probe;
    }
    // A change builds data of its own; the copy taken before still reads
    // the foreign arrays.
    const CFilterList before = list;
    EXPECT_TRUE(before.SharesDataWith(list));
    list.Insert("\x01new");
    EXPECT_FALSE(before.SharesDataWith(list));
    EXPECT_TRUE(MatchExact(list, "\x01new"));
    EXPECT_FALSE(MatchExact(before, "\x01new"));
    EXPECT_EQ(set.entries.size(), before.size());
  }
}

TEST(CFilterListTest, FromArraysRefusesArraysThatCouldMisleadALookup) {
  // Entries "a", "ab", "bc": blob "aabbc", offsets 0 1 3 5.
  const CFilterList source(Entries{"a", "ab", "bc"});
  const OwnedArrays good(source);
  ASSERT_EQ("aabbc", good.blob);
  // Assumes a free slot exists; good arrays have one, as FromArrays requires.
  const auto freeSlot = [](OwnedArrays& a) -> uint64_t& {
    return *std::find(a.slots.begin(), a.slots.end(), uint64_t{0});
  };
  const auto usedSlot = [](OwnedArrays& a) -> uint64_t& {
    return *std::find_if(a.slots.begin(), a.slots.end(), [](uint64_t s) { return s != 0; });
  };
  struct Case {
    const char* name;
    std::function<void(OwnedArrays&, CFilterList::Arrays&)> damage;
  };
  // Slots hold the entry's number + 1 in their low 32 bits. "slot naming no entry" stores 4,
  // meaning entry 3, but only entries 0 to 2 exist. "slot naming entry 0" stores a low half of 0
  // under non-zero high bits, so the slot is not free yet names no entry. "an entry twice" keeps
  // offsets 0 1 3 5 over "aabab", giving "a", "ab", "ab".
  const Case cases[] = {
      {"first offset not 0", [](OwnedArrays& a, auto&) { a.offsets[0] = 1; }},
      {"offset going down", [](OwnedArrays& a, auto&) { a.offsets[2] = 0; }},
      {"offset past the blob", [](OwnedArrays& a, auto&) { a.offsets[2] = 9; }},
      {"last offset short of the blob's end", [](OwnedArrays& a, auto&) { a.offsets[3] = 4; }},
      {"entries descending", [](OwnedArrays& a, auto&) { a.blob[0] = 'c'; }},
      {"an entry twice", [](OwnedArrays& a, auto&) { a.blob = "aabab"; }},
      {"longest entry longer", [](OwnedArrays& a, auto&) { a.maxLength = 1; }},
      {"longest entry shorter", [](OwnedArrays& a, auto&) { a.maxLength = 3; }},
      {"no free slot", [](OwnedArrays&, CFilterList::Arrays& v) { v.slotCount = v.count; }},
      {"more slots than 2^32",
       [](OwnedArrays&, CFilterList::Arrays& v) { v.slotCount = (size_t{1} << 32) + 1; }},
      {"more entries than slot numbers",
       [](OwnedArrays&, CFilterList::Arrays& v) { v.count = 0xFFFFFFFFu; }},
      {"slot naming entry 0", [&](OwnedArrays& a, auto&) { freeSlot(a) = uint64_t{0xABCD} << 32; }},
      {"slot naming no entry", [&](OwnedArrays& a, auto&) { freeSlot(a) = 4; }},
      {"entry in two slots", [&](OwnedArrays& a, auto&) { freeSlot(a) = usedSlot(a); }},
      {"entry in no slot", [&](OwnedArrays& a, auto&) { usedSlot(a) = 0; }},
      {"no offsets", [](OwnedArrays&, CFilterList::Arrays& v) { v.offsets = nullptr; }},
      {"no slots", [](OwnedArrays&, CFilterList::Arrays& v) { v.slots = nullptr; }},
  };
  for (const Case& c : cases) {
    OwnedArrays damaged = good;
    CFilterList::Arrays view = damaged.View();
    // Each case damages either the stored arrays or the view's count and pointers.
    c.damage(damaged, view);
    // Views of a changed blob or table are taken again; the count and the
    // pointers stay as the case set them.
    view.blob = damaged.blob;
    view.maxLength = damaged.maxLength;
    // Starts non-empty, so a refusal that changed *list would show.
    CFilterList list(Entries{"kept"});
    EXPECT_FALSE(CFilterList::FromArrays(view, nullptr, &list)) << c.name;
    EXPECT_EQ(Entries{"kept"}, list.Entries()) << c.name;
  }
  CFilterList list(Entries{"kept"});
  ASSERT_TRUE(CFilterList::FromArrays(good.View(), nullptr, &list));
  EXPECT_EQ(source.Entries(), list.Entries());
  // Default Arrays have count 0 and give the empty list, even over a list that held entries.
  ASSERT_TRUE(CFilterList::FromArrays(CFilterList::Arrays{}, nullptr, &list));
  EXPECT_TRUE(list.empty());
}

TEST(CFilterListTest, ConcurrentFirstSearchesAgree) {
  // Several threads reach the not yet built automaton at once; each must see
  // it complete. Run under ThreadSanitizer to check the build's publication.
  std::mt19937 rng(99);
  std::set<std::string> reference;
  for (int i = 0; i < 2000; ++i) reference.insert(RandomString(rng, "abcd./", 2, 8));
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(RandomString(rng, "abcdefg./", 10, 60));
  std::vector<bool> expected;
  for (const std::string& text : texts) expected.push_back(ScanSubstring(reference, text));

  for (int round = 0; round < 5; ++round) {
    // A new list each round, so the automaton is unbuilt when the threads start.
    const CFilterList list(Entries(reference.begin(), reference.end()));
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        size_t ignored = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
          // Thread t starts 50 * t texts further on, so the threads search different texts first.
          const size_t k = (i + static_cast<size_t>(t) * 50) % texts.size();
          if (list.OccursIn(texts[k]) != expected[k]) ++mismatches;
          // MemoryBytes also reads whether the automaton exists, so it races with the build as
          // well; the sum is kept only so the call is made.
          ignored += list.MemoryBytes();
        }
        (void)ignored;
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, mismatches.load()) << "round " << round;
  }
}

}  // namespace
