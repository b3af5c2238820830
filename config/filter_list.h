// A set of byte strings built for the three lookups of the filter: whole-key
// equality, "the host is the entry or ends with '.' + entry", and "the entry
// occurs somewhere in the text". The data is immutable and shared between
// copies, so copying a list of ten million entries costs one reference count;
// a change builds new data and leaves what other copies read untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CFilterList {
 public:
  CFilterList();
  // Takes entries in any order; duplicates are kept once. Entries are bytes
  // compared exactly (an empty entry is allowed and behaves as the plain
  // scans would: it occurs in every text). A list holds at most 4 GiB of entry
  // bytes; entries past that, in ascending order, are dropped.
  explicit CFilterList(std::vector<std::string> entries);

  size_t size() const;
  bool empty() const { return size() == 0; }

  // The entries in byte-wise ascending order (unsigned bytes).
  std::vector<std::string> Entries() const;

  // True when `key` is an entry.
  bool Contains(const std::string& key) const;
  // True when some entry equals `host`, or `host` ends with "." + entry.
  bool MatchesDomainOf(const std::string& host) const;
  // True when some entry occurs anywhere in `text`.
  bool OccursIn(const std::string& text) const;

  // Copy-on-write changes: they build new data; copies taken before keep
  // seeing the old entries.
  void Insert(const std::string& entry);
  void Merge(const CFilterList& other);
  void Clear();

  // Builds the substring automaton now rather than at the first OccursIn, so
  // that a loader can pay for it before the list is published.
  void PrepareSubstringSearch() const;

  // True when both lists share one data block (a copy not changed since).
  bool SharesDataWith(const CFilterList& other) const { return m_data == other.m_data; }

  // Bytes of memory held by this list's data (shared with its copies),
  // mapped arrays included.
  size_t MemoryBytes() const;

  // The arrays the lookups read, as an image file keeps them: the entries
  // back to back in ascending order; count + 1 offsets, entry i being the
  // bytes [offsets[i], offsets[i + 1]) of the blob; and the hash table of
  // slotCount 64-bit slots, each 0 (free) or the low half of the entry's
  // FilterListHash above the entry's number + 1. Views into this list's
  // data, valid as long as it or a copy holds that data; all empty for an
  // empty list.
  struct Arrays {
    std::string_view blob;
    const uint32_t* offsets = nullptr;
    size_t count = 0;
    const uint64_t* slots = nullptr;
    size_t slotCount = 0;
    size_t maxLength = 0;  // of the longest entry
  };
  Arrays GetArrays() const;

  // A list that reads `arrays` in place, with `owner` (what holds them: a
  // mapped file) kept alive by it and its copies. Everything a lookup relies
  // on is checked first, so that arrays from an untrusted file can't make
  // one read outside them or loop: offsets that start at 0, never go down
  // and end at the blob's end; entries strictly ascending; maxLength that of
  // the longest; at least one free slot, at most 2^32 slots, and every entry
  // number in exactly one slot. False, with *list unchanged, when a check
  // fails. A count of 0 gives the empty list.
  static bool FromArrays(const Arrays& arrays, std::shared_ptr<const void> owner,
                         CFilterList* list);

 private:
  struct Data;
  std::shared_ptr<const Data> m_data;
};

// The 64-bit hash of the lookups' table (a slot's position and tag). An image
// file that stores the table depends on it: a change of it is a new format.
uint64_t FilterListHash(std::string_view bytes);

// The lookups of the request pipeline, as free functions on a list.
// True when some entry occurs anywhere in `text`.
bool MatchSubstring(const CFilterList& list, const std::string& text);
// True when some entry equals `host` or `host` ends with "." + entry. The
// caller removes any port first.
bool MatchDomain(const CFilterList& list, const std::string& host);
// True when `key` is an entry, byte for byte.
bool MatchExact(const CFilterList& list, const std::string& key);
// Adds every entry of `source` to `target`; entries already there stay once.
void MergeList(CFilterList& target, const CFilterList& source);
