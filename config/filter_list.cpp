#include "config/filter_list.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// Offsets into the entry blob are 32-bit to keep a host entry small; a list
// stops taking entries before its bytes would overflow them.
constexpr size_t kMaxBlobBytes = std::numeric_limits<uint32_t>::max();

uint64_t Rotl(uint64_t v, int n) {
  return (v << n) | (v >> (64 - n));
}

// A 64-bit hash in the manner of xxHash64: eight bytes per step, the length
// folded into the seed so that a zero-padded tail can't collide with a longer
// key, and a full avalanche at the end because both halves of the result are
// used (the high half picks the slot, the low half is the slot's tag).
uint64_t HashBytes(std::string_view key) {
  constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
  constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
  constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
  constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
  const char* p = key.data();
  size_t len = key.size();
  uint64_t h = kP3 ^ (static_cast<uint64_t>(len) * kP1);
  auto step = [&](uint64_t v) {
    h ^= Rotl(v * kP2, 31) * kP1;
    h = Rotl(h, 27) * kP1 + kP4;
  };
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    step(v);
  }
  if (len > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, len);
    step(v);
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// Aho-Corasick automaton over the entries, answering only "does any entry
// occur": a walk over the text that follows failure links, so its cost is
// linear in the text whatever the number of entries.
//
// Bytes are first mapped to classes: each byte that occurs in some entry is a
// class of its own, all other bytes share one class that always leads back to
// the root. Lists use a few dozen distinct bytes, so a full row of resolved
// transitions (failure links already applied) costs a few hundred bytes, and
// the first states in breadth-first order, where nearly every step of a walk
// over ordinary text lands, get such rows up to a fixed budget. Deeper states
// keep a compact record: their failure link and their children, which are
// numbered consecutively because states are numbered breadth-first.
//
// A state at which some entry ends, there or at one of its suffixes, is a
// hit; a row cell pointing to it carries kOut, so the walk sees the hit as it
// reads the transition. Entries that extend another entry are dropped while
// building: the walk stops at the shorter one first.
class CSubstringAutomaton {
 public:
  // `entry(i)` for i in [0, count) yields the entries in ascending byte order,
  // unique and non-empty.
  template <typename EntryAt>
  CSubstringAutomaton(size_t count, EntryAt entry);

  bool Search(std::string_view text) const;
  size_t MemoryBytes() const {
    return sizeof(*this) + m_dense.capacity() * sizeof(uint32_t) +
           m_nodes.capacity() * sizeof(Node) + m_labels.capacity() +
           m_outBits.capacity() * sizeof(uint64_t);
  }

 private:
  static constexpr uint32_t kOut = 1u << 31;
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Rows are cheap to read and expensive to hold: one MiB of them covers the
  // first two or three levels of a list of URL fragments.
  static constexpr size_t kDenseBudgetBytes = size_t{1} << 20;

  struct Node {
    uint32_t fail = 0;        // a shallower state; never a hit (see Search)
    uint32_t firstChild = 0;  // children are [firstChild, firstChild + childCount)
    uint16_t childCount = 0;
    unsigned char firstLabel = 0;  // saves a load for the many one-child states
  };

  uint32_t Child(const Node& node, unsigned char c) const {
    if (node.childCount == 0) return kNone;
    if (node.childCount == 1) return node.firstLabel == c ? node.firstChild : kNone;
    const unsigned char* begin = m_labels.data() + node.firstChild;
    const unsigned char* end = begin + node.childCount;
    const unsigned char* it;
    if (node.childCount <= 16) {
      it = std::find(begin, end, c);
    } else {
      it = std::lower_bound(begin, end, c);
      if (it != end && *it != c) it = end;
    }
    return it == end ? kNone : node.firstChild + static_cast<uint32_t>(it - begin);
  }
  bool IsOut(uint32_t state) const { return (m_outBits[state >> 6] >> (state & 63)) & 1; }

  uint16_t m_class[256] = {};
  uint32_t m_nClasses = 1;
  uint32_t m_nDense = 1;          // states [0, m_nDense) have rows
  std::vector<uint32_t> m_dense;  // m_nDense rows of m_nClasses cells
  std::vector<Node> m_nodes;
  std::vector<unsigned char> m_labels;  // the byte on the edge into each state
  std::vector<uint64_t> m_outBits;
};

template <typename EntryAt>
CSubstringAutomaton::CSubstringAutomaton(size_t count, EntryAt entry) {
  bool present[256] = {};
  for (size_t i = 0; i < count; ++i) {
    for (const char c : entry(i)) present[static_cast<unsigned char>(c)] = true;
  }
  unsigned char classByte[257] = {};
  const bool hasOther =
      std::find(std::begin(present), std::end(present), false) != std::end(present);
  m_nClasses = hasOther ? 1 : 0;
  for (int b = 0; b < 256; ++b) {
    if (!present[b]) continue;
    m_class[b] = static_cast<uint16_t>(m_nClasses);
    classByte[m_nClasses++] = static_cast<unsigned char>(b);
  }

  // The trie, built level by level: a state stands for the run of sorted
  // entries [lo, hi) sharing its prefix, and its children split that run by
  // the next byte. Appending children while walking the states in order
  // numbers them breadth-first.
  struct Pending {
    uint32_t lo, hi, depth;
  };
  std::vector<Pending> pending{{0, static_cast<uint32_t>(count), 0}};
  std::vector<uint8_t> out{0};
  m_nodes.emplace_back();
  m_labels.push_back(0);
  for (size_t s = 0; s < m_nodes.size(); ++s) {
    const Pending run = pending[s];
    m_nodes[s].firstChild = static_cast<uint32_t>(m_nodes.size());
    if (out[s]) continue;
    uint16_t children = 0;
    for (uint32_t j = run.lo; j < run.hi;) {
      const auto c = static_cast<unsigned char>(entry(j)[run.depth]);
      uint32_t k = j + 1;
      while (k < run.hi && static_cast<unsigned char>(entry(k)[run.depth]) == c) ++k;
      if (children++ == 0) m_nodes[s].firstLabel = c;
      m_nodes.emplace_back();
      m_labels.push_back(c);
      pending.push_back({j, k, run.depth + 1});
      // The shortest entry of the run comes first; if it ends here, the
      // whole run is covered by it.
      out.push_back(entry(j).size() == run.depth + 1);
      j = k;
    }
    m_nodes[s].childCount = children;
  }
  pending.clear();
  pending.shrink_to_fit();

  // Failure links in breadth-first order: a state's link and hit flag depend
  // only on shallower states, which are final by then.
  for (uint32_t s = 0; s < m_nodes.size(); ++s) {
    const Node node = m_nodes[s];
    for (uint32_t v = node.firstChild; v < node.firstChild + node.childCount; ++v) {
      uint32_t fail = 0;
      if (s != 0) {
        uint32_t t = node.fail;
        for (;;) {
          fail = Child(m_nodes[t], m_labels[v]);
          if (fail != kNone || t == 0) break;
          t = m_nodes[t].fail;
        }
        if (fail == kNone) fail = 0;
      }
      m_nodes[v].fail = fail;
      out[v] |= out[fail];
    }
  }

  // Rows for a breadth-first prefix of the states: a state's failure link is
  // shallower, so its row is complete by the time it is copied from.
  const size_t rowBytes = m_nClasses * sizeof(uint32_t);
  m_nDense =
      static_cast<uint32_t>(std::clamp<size_t>(kDenseBudgetBytes / rowBytes, 1, m_nodes.size()));
  m_dense.assign(static_cast<size_t>(m_nDense) * m_nClasses, 0);
  for (uint32_t s = 0; s < m_nDense; ++s) {
    uint32_t* row = &m_dense[static_cast<size_t>(s) * m_nClasses];
    const uint32_t* fallback = &m_dense[static_cast<size_t>(m_nodes[s].fail) * m_nClasses];
    for (uint32_t cls = hasOther ? 1 : 0; cls < m_nClasses; ++cls) {
      const uint32_t child = Child(m_nodes[s], classByte[cls]);
      if (child != kNone) {
        row[cls] = out[child] ? child | kOut : child;
      } else if (s != 0) {
        row[cls] = fallback[cls];
      }
    }
  }

  m_outBits.assign((m_nodes.size() + 63) / 64, 0);
  for (size_t s = 0; s < m_nodes.size(); ++s) {
    if (out[s]) m_outBits[s >> 6] |= uint64_t{1} << (s & 63);
  }
}

bool CSubstringAutomaton::Search(std::string_view text) const {
  // `s` is never a hit: the walk returns as soon as it reaches one. So a
  // failure link, which points to a suffix of `s`, is never a hit either.
  uint32_t s = 0;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    for (;;) {
      if (s < m_nDense) {
        s = m_dense[static_cast<size_t>(s) * m_nClasses + m_class[c]];
        if (s & kOut) return true;
        break;
      }
      const Node& node = m_nodes[s];
      const uint32_t child = Child(node, c);
      if (child != kNone) {
        if (IsOut(child)) return true;
        s = child;
        break;
      }
      s = node.fail;
    }
  }
  return false;
}

}  // namespace

// Entries live once, sorted, in one blob with an offset array; a hash table of
// entry numbers answers equality. Nothing here changes after construction
// except the automaton, built once on first need under `automatonOnce`.
struct CFilterList::Data {
  // The arrays the lookups read: the own* members of a list built here, or
  // a mapped file's, which `owner` keeps mapped.
  const char* blob = nullptr;
  const uint32_t* offsets = nullptr;  // count + 1 of them; entry i is [offsets[i], offsets[i+1])
  // Open addressing with linear probing, at most half full when built here
  // (a file's table only has one free slot for sure). A slot holds the entry
  // number + 1 (0 = free) in its low half and the low half of the key's
  // hash in its high half, so that most mismatches are rejected without
  // reading the blob.
  const uint64_t* slots = nullptr;
  size_t count = 0;
  size_t blobSize = 0;
  size_t slotCount = 0;
  size_t maxLength = 0;

  std::string ownBlob;
  std::vector<uint32_t> ownOffsets;
  std::vector<uint64_t> ownSlots;
  std::shared_ptr<const void> owner;

  mutable std::once_flag automatonOnce;
  mutable std::unique_ptr<const CSubstringAutomaton> automaton;
  // Lets MemoryBytes look at the automaton without waiting for a build.
  mutable std::atomic<bool> automatonReady{false};

  size_t size() const { return count; }
  std::string_view Entry(size_t i) const {
    return std::string_view(blob + offsets[i], offsets[i + 1] - offsets[i]);
  }

  bool Find(std::string_view key) const {
    const uint64_t h = HashBytes(key);
    const auto tag = static_cast<uint32_t>(h);
    size_t pos = static_cast<size_t>(((h >> 32) * slotCount) >> 32);
    for (;;) {
      const uint64_t slot = slots[pos];
      if (slot == 0) return false;
      if (static_cast<uint32_t>(slot >> 32) == tag &&
          Entry(static_cast<uint32_t>(slot) - 1) == key) {
        return true;
      }
      if (++pos == slotCount) pos = 0;
    }
  }

  const CSubstringAutomaton& Automaton() const {
    std::call_once(automatonOnce, [this] {
      automaton = std::make_unique<const CSubstringAutomaton>(
          size(), [this](size_t i) { return Entry(i); });
      automatonReady.store(true, std::memory_order_release);
    });
    return *automaton;
  }

  // `sorted` must be ascending and unique; the views may point into another
  // list's data, which the caller keeps alive.
  static std::shared_ptr<const Data> Build(const std::vector<std::string_view>& sorted);
};

std::shared_ptr<const CFilterList::Data> CFilterList::Data::Build(
    const std::vector<std::string_view>& sorted) {
  if (sorted.empty()) return nullptr;
  auto data = std::make_shared<Data>();
  size_t bytes = 0;
  size_t count = 0;
  for (; count < sorted.size() && bytes + sorted[count].size() <= kMaxBlobBytes; ++count) {
    bytes += sorted[count].size();
  }
  data->ownBlob.reserve(bytes);
  data->ownOffsets.reserve(count + 1);
  data->ownOffsets.push_back(0);
  for (size_t i = 0; i < count; ++i) {
    data->ownBlob.append(sorted[i]);
    data->ownOffsets.push_back(static_cast<uint32_t>(data->ownBlob.size()));
    data->maxLength = std::max(data->maxLength, sorted[i].size());
  }
  data->ownSlots.assign(std::max<size_t>(2 * count, 4), 0);
  const size_t capacity = data->ownSlots.size();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t h = HashBytes(sorted[i]);
    size_t pos = static_cast<size_t>(((h >> 32) * capacity) >> 32);
    while (data->ownSlots[pos] != 0) {
      if (++pos == capacity) pos = 0;
    }
    data->ownSlots[pos] = (h << 32) | static_cast<uint64_t>(i + 1);
  }
  data->blob = data->ownBlob.data();
  data->blobSize = data->ownBlob.size();
  data->offsets = data->ownOffsets.data();
  data->count = count;
  data->slots = data->ownSlots.data();
  data->slotCount = capacity;
  return data;
}

CFilterList::CFilterList() = default;

CFilterList::CFilterList(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  m_data = Data::Build(std::vector<std::string_view>(entries.begin(), entries.end()));
}

size_t CFilterList::size() const {
  return m_data ? m_data->size() : 0;
}

std::vector<std::string> CFilterList::Entries() const {
  std::vector<std::string> entries;
  entries.reserve(size());
  for (size_t i = 0; i < size(); ++i) entries.emplace_back(m_data->Entry(i));
  return entries;
}

bool CFilterList::Contains(const std::string& key) const {
  return m_data && m_data->Find(key);
}

bool CFilterList::MatchesDomainOf(const std::string& host) const {
  if (!m_data) return false;
  // An entry matches when it is the whole host or the part after one of its
  // dots; those are the only suffixes worth a probe.
  const std::string_view view(host);
  if (view.size() <= m_data->maxLength && m_data->Find(view)) return true;
  for (size_t dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.', dot + 1)) {
    const std::string_view suffix = view.substr(dot + 1);
    if (suffix.size() <= m_data->maxLength && m_data->Find(suffix)) return true;
  }
  return false;
}

bool CFilterList::OccursIn(const std::string& text) const {
  if (!m_data) return false;
  // The empty entry sorts first and occurs in every text, the empty one too.
  if (m_data->Entry(0).empty()) return true;
  return m_data->Automaton().Search(text);
}

void CFilterList::Insert(const std::string& entry) {
  if (Contains(entry)) return;
  std::vector<std::string_view> sorted;
  sorted.reserve(size() + 1);
  for (size_t i = 0; i < size(); ++i) sorted.push_back(m_data->Entry(i));
  sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), std::string_view(entry)), entry);
  m_data = Data::Build(sorted);
}

void CFilterList::Merge(const CFilterList& other) {
  if (other.empty() || m_data == other.m_data) return;
  if (empty()) {
    m_data = other.m_data;
    return;
  }
  std::vector<std::string_view> mine, theirs, merged;
  mine.reserve(size());
  for (size_t i = 0; i < size(); ++i) mine.push_back(m_data->Entry(i));
  theirs.reserve(other.size());
  for (size_t i = 0; i < other.size(); ++i) theirs.push_back(other.m_data->Entry(i));
  merged.reserve(mine.size() + theirs.size());
  std::set_union(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                 std::back_inserter(merged));
  if (merged.size() == mine.size()) return;
  m_data = Data::Build(merged);
}

void CFilterList::Clear() {
  m_data.reset();
}

void CFilterList::PrepareSubstringSearch() const {
  if (m_data && !m_data->Entry(0).empty()) m_data->Automaton();
}

size_t CFilterList::MemoryBytes() const {
  if (!m_data) return 0;
  size_t bytes = sizeof(Data) + m_data->ownBlob.capacity() +
                 m_data->ownOffsets.capacity() * sizeof(uint32_t) +
                 m_data->ownSlots.capacity() * sizeof(uint64_t);
  if (m_data->owner) {
    bytes += m_data->blobSize + (m_data->count + 1) * sizeof(uint32_t) +
             m_data->slotCount * sizeof(uint64_t);
  }
  if (m_data->automatonReady.load(std::memory_order_acquire)) {
    bytes += m_data->automaton->MemoryBytes();
  }
  return bytes;
}

CFilterList::Arrays CFilterList::GetArrays() const {
  Arrays arrays;
  if (!m_data) return arrays;
  arrays.blob = std::string_view(m_data->blob, m_data->blobSize);
  arrays.offsets = m_data->offsets;
  arrays.count = m_data->count;
  arrays.slots = m_data->slots;
  arrays.slotCount = m_data->slotCount;
  arrays.maxLength = m_data->maxLength;
  return arrays;
}

bool CFilterList::FromArrays(const Arrays& arrays, std::shared_ptr<const void> owner,
                             CFilterList* list) {
  if (arrays.count == 0) {
    list->m_data.reset();
    return true;
  }
  const size_t count = arrays.count;
  const std::string_view blob = arrays.blob;
  // A slot holds an entry number + 1 in 32 bits; a slot's position is the
  // high half of a hash times the slot count, which must fit in 64 bits.
  if (arrays.offsets == nullptr || arrays.slots == nullptr ||
      reinterpret_cast<uintptr_t>(arrays.offsets) % alignof(uint32_t) != 0 ||
      reinterpret_cast<uintptr_t>(arrays.slots) % alignof(uint64_t) != 0 ||
      count >= std::numeric_limits<uint32_t>::max() || blob.size() > kMaxBlobBytes ||
      arrays.slotCount <= count || arrays.slotCount > (uint64_t{1} << 32)) {
    return false;
  }
  const uint32_t* offsets = arrays.offsets;
  if (offsets[0] != 0 || offsets[count] != blob.size()) return false;
  // Ascending entries keep the automaton's trie walk within each entry, and
  // maxLength decides which suffixes MatchesDomainOf looks up.
  size_t longest = 0;
  std::string_view previous;
  for (size_t i = 0; i < count; ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > blob.size()) return false;
    const std::string_view entry = blob.substr(offsets[i], offsets[i + 1] - offsets[i]);
    if (i > 0 && !(previous < entry)) return false;
    longest = std::max(longest, entry.size());
    previous = entry;
  }
  if (longest != arrays.maxLength) return false;
  // A free slot ends every probe; a number names an entry.
  std::vector<uint64_t> seen((count + 63) / 64, 0);
  size_t used = 0;
  for (size_t pos = 0; pos < arrays.slotCount; ++pos) {
    const uint64_t slot = arrays.slots[pos];
    if (slot == 0) continue;
    const auto number = static_cast<uint32_t>(slot);
    if (number == 0 || number > count) return false;
    const size_t i = number - 1;
    if ((seen[i >> 6] >> (i & 63)) & 1) return false;
    seen[i >> 6] |= uint64_t{1} << (i & 63);
    ++used;
  }
  if (used != count) return false;

  auto data = std::make_shared<Data>();
  data->blob = blob.data();
  data->blobSize = blob.size();
  data->offsets = offsets;
  data->count = count;
  data->slots = arrays.slots;
  data->slotCount = static_cast<size_t>(arrays.slotCount);
  data->maxLength = longest;
  data->owner = std::move(owner);
  list->m_data = std::move(data);
  return true;
}

uint64_t FilterListHash(std::string_view bytes) {
  return HashBytes(bytes);
}

bool MatchSubstring(const CFilterList& list, const std::string& text) {
  return list.OccursIn(text);
}

bool MatchDomain(const CFilterList& list, const std::string& host) {
  return list.MatchesDomainOf(host);
}

bool MatchExact(const CFilterList& list, const std::string& key) {
  return list.Contains(key);
}

void MergeList(CFilterList& target, const CFilterList& source) {
  target.Merge(source);
}
