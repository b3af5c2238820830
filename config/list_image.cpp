/*
 * Writes and reads a cache image of built filter lists, so that a start can map them instead of
 * building them again. WriteListImage lays out an 80-byte header, one 208-byte record per list,
 * the stamped file paths, then each list's blob, offsets and slots arrays, every piece padded to 8
 * bytes, and hashes it all into the header's checksum. CListImage::Open maps a file, and Parse
 * checks the header, the checksum and every offset before CFilterList::FromArrays points the
 * entries into the mapping, which the owner pointer keeps alive. Take hands out a stored list only
 * while both of its files are still as stamped. SealListImage rewrites the version, fingerprint,
 * size and checksum of given bytes so that Parse accepts them.
 */
#include "config/list_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "config/program_version.h"
#include "platform/fs.h"
#include "platform/xdg.h"
#include "support/file_util.h"
#include "support/text_convert.h"

namespace {

constexpr char kMagic[8] = {'O', 'M', 'B', 'L', 'I', 'S', 'T', '\x1A'};
// Raised with every change of the layout below, of FilterListHash, or of the
// table that CFilterList keeps.
constexpr uint32_t kFormat = 1;
// A configuration has six lists; a larger count is damage.
constexpr uint32_t kMaxLists = 64;
// File times older than this are past any tick of a file system's clock
// (FAT's is two seconds; most are far finer).
constexpr int64_t kSettleNs = 2'000'000'000;
// The checksum is the hash of the hashes of 1 MiB pieces, so that the writer
// can hash the arrays where they lie instead of copying them into one block.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Copied to and from the file with memcpy, so the file holds this struct's in-memory layout; the
// static_assert below pins it at 8+4+4+8+8+8+40 = 80 bytes.
struct Header {
  char magic[8];
  uint32_t format;
  uint32_t listCount;
  uint64_t fileSize;
  uint64_t checksum;  // of the bytes after the header
  uint64_t fingerprint;
  // Parse compares all 40 bytes, so the zero padding after the version must match too.
  char program[40];  // the version, zero padded
};
static_assert(sizeof(Header) == 80, "no padding inside");
static_assert(sizeof(kOmbrelProgramVersion) <= sizeof(Header::program),
              "the version fits with room for a final zero");

// The only bits StampRecord.flags may hold; ReadStamp refuses any other bit.
constexpr uint32_t kStampPresent = 1;
constexpr uint32_t kStampRecent = 2;

// The path itself lies in the paths area after the records, found by pathOffset and pathSize; 8
// eight-byte fields plus 2 four-byte ones make the 72 bytes.
struct StampRecord {
  uint64_t pathOffset;
  uint64_t pathSize;
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedNs;
  int64_t changedNs;
  uint64_t textHash;
  uint32_t flags;
  uint32_t reserved;  // 0
};
static_assert(sizeof(StampRecord) == 72, "no padding inside");

// The only bit ListRecord.flags may hold.
constexpr uint32_t kPlainLoaded = 1;

// An empty list has a count of 0 and every other number 0.
struct ListRecord {
  // An EListKeys value; Parse refuses any value above ELK_URL.
  uint32_t keys;
  uint32_t flags;
  uint64_t count;
  uint64_t maxLength;
  uint64_t blobOffset;
  uint64_t blobSize;
  // Count + 1 offsets, so a list of 3 entries has 16 bytes here.
  uint64_t offsetsOffset;  // count + 1 uint32_t
  uint64_t slotsOffset;
  uint64_t slotCount;  // uint64_t each
  StampRecord plain;
  StampRecord extra;
};
static_assert(sizeof(ListRecord) == 208, "no padding inside");

constexpr char kZeros[8] = {};

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
uint64_t AlignUp(uint64_t n) {
  return (n + 7) & ~uint64_t{7};
}

// True when [offset, offset + length) lies within [begin, end).
bool Within(uint64_t offset, uint64_t length, uint64_t begin, uint64_t end) {
  // Testing offset <= end first and then comparing length with end - offset never forms offset +
  // length, which could wrap past 2^64 for a damaged offset.
  return offset >= begin && offset <= end && length <= end - offset;
}

std::string_view Bytes(const void* data, size_t size) {
  return std::string_view(static_cast<const char*>(data), size);
}

// The checksum of bytes given in any number of pieces.
class CChecksum {
 public:
  // Chunk boundaries fall at every kChunkBytes of total input, however it is split: 1.5 MiB then
  // 0.5 MiB hashes the first MiB in place, keeps 0.5 MiB pending, then fills it to 1 MiB and
  // flushes, giving the same two hashes as one 2 MiB call.
  void Add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (m_pending.empty() && bytes.size() >= kChunkBytes) {
        m_hashes.push_back(FilterListHash(bytes.substr(0, kChunkBytes)));
        bytes.remove_prefix(kChunkBytes);
        continue;
      }
      const size_t take = std::min(kChunkBytes - m_pending.size(), bytes.size());
      m_pending.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (m_pending.size() == kChunkBytes) Flush();
    }
  }
  // Hashes the bytes of the chunk hashes; state is not reset, so call it once per checksum.
  uint64_t Finish() {
    if (!m_pending.empty()) Flush();
    return FilterListHash(Bytes(m_hashes.data(), m_hashes.size() * sizeof(uint64_t)));
  }

 private:
  void Flush() {
    m_hashes.push_back(FilterListHash(m_pending));
    m_pending.clear();
  }
  std::string m_pending;
  std::vector<uint64_t> m_hashes;
};

// The checksum of an image: of its header with the checksum field 0, then
// of everything after it.
uint64_t ImageChecksum(Header header, std::string_view rest) {
  // The header arrives by value, so zeroing its checksum leaves the caller's copy as it was.
  header.checksum = 0;
  CChecksum checksum;
  checksum.Add(Bytes(&header, sizeof(header)));
  checksum.Add(rest);
  return checksum.Finish();
}

// What the header of an image that this program may read holds, counts,
// size and checksum aside.
Header OwnHeader() {
  // Value-initialised, so the bytes after the version in `program` are zero, as the memcmp in
  // Parse requires.
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.format = kFormat;
  header.fingerprint = ListFormFingerprint();
  std::memcpy(header.program, kOmbrelProgramVersion, sizeof(kOmbrelProgramVersion));
  return header;
}

// *stamp from `record`, its path in [begin, end) of `data`; false when a
// flag or the path is out of bounds.
bool ReadStamp(const StampRecord& record, const unsigned char* data, uint64_t begin, uint64_t end,
               CListFileStamp* stamp) {
  // begin is the end of the records, so a path can never point into the header or the records.
  if ((record.flags & ~(kStampPresent | kStampRecent)) != 0 || record.reserved != 0 ||
      !Within(record.pathOffset, record.pathSize, begin, end)) {
    return false;
  }
  stamp->path.assign(Bytes(data + record.pathOffset, record.pathSize));
  stamp->present = (record.flags & kStampPresent) != 0;
  stamp->recent = (record.flags & kStampRecent) != 0;
  stamp->identity.device = record.device;
  stamp->identity.inode = record.inode;
  stamp->identity.size = record.size;
  stamp->identity.modifiedNs = record.modifiedNs;
  stamp->identity.changedNs = record.changedNs;
  stamp->textHash = record.textHash;
  return true;
}

// `stored` stamped again now into *now, when the file is still the one it
// stamped: the same by stat, and for a recent stamp the same text. Sets
// *settled when a recent stamp no longer is.
bool StillAsStamped(const CListFileStamp& stored, CListFileStamp* now, bool* settled) {
  // The text is hashed again only for a recent stamp, whose file could have changed within one
  // tick of the file system's clock without its times showing it.
  CListFileStamp current = StampListFile(stored.path);
  if (!current.SameFileAs(stored)) return false;
  if (stored.recent && ListFileTextHash(stored.path) != stored.textHash) return false;
  // StampListFile sets no text hash, so the stored one is carried over.
  current.textHash = stored.textHash;
  if (stored.recent && !current.recent) *settled = true;
  *now = std::move(current);
  return true;
}

}  // namespace

// A stamp is recent when the later of its modify and change times is within kSettleNs of now; an
// empty path returns with only the path set.
CListFileStamp StampListFile(const std::string& path) {
  CListFileStamp stamp;
  stamp.path = path;
  if (path.empty()) return stamp;
  const int64_t now = platform::WallClockNs();
  stamp.present = platform::GetFileIdentity(path, &stamp.identity);
  stamp.recent = stamp.present &&
                 std::max(stamp.identity.modifiedNs, stamp.identity.changedNs) > now - kSettleNs;
  return stamp;
}

std::string ListImageDir() {
  const std::string dir = platform::OmbrelCacheDir();
  return dir.empty() ? dir : Utf8ToAnsi(dir);
}

// One image per ini file path: "lists-" plus 16 hex digits plus ".img" is 26 characters, which
// fits the 40-byte buffer.
std::string ListImagePath(const std::string& dir, const std::string& iniFile) {
  if (dir.empty()) return std::string();
  char name[40];
  std::snprintf(name, sizeof(name), "lists-%016llx.img",
                static_cast<unsigned long long>(FilterListHash(iniFile)));
  return dir + name;
}

// The mapping is passed on as the owner, so the arrays the lists point into stay mapped as long as
// a list holds them.
bool CListImage::Open(const std::string& path, std::string* why) {
  m_lists.clear();
  const std::shared_ptr<const platform::MappedFile> mapped = platform::MappedFile::Map(path);
  if (!mapped) {
    if (why != nullptr) *why = "missing, empty or unreadable";
    return false;
  }
  return Parse(mapped, mapped->data(), mapped->size(), why);
}

bool CListImage::Parse(std::shared_ptr<const void> owner, const unsigned char* data, size_t size,
                       std::string* why) {
  m_lists.clear();
  const auto refuse = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  // The arrays are read in place as uint32_t and uint64_t through reinterpret_cast, so the data
  // must start on an 8-byte boundary.
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0) return refuse("not on a multiple of 8 bytes");
  if (size < sizeof(Header)) return refuse("shorter than a header");
  Header header;
  std::memcpy(&header, data, sizeof(header));
  const Header own = OwnHeader();
  if (std::memcmp(header.magic, own.magic, sizeof(own.magic)) != 0) return refuse("no list image");
  if (header.format != own.format) return refuse("another format");
  if (std::memcmp(header.program, own.program, sizeof(own.program)) != 0) {
    return refuse("another program version");
  }
  if (header.fingerprint != own.fingerprint) return refuse("another form of entries");
  // A file cut short or grown since it was written is refused here, before any offset is trusted.
  if (header.fileSize != size) return refuse("not the size it was written with");
  // The checksum covers everything after the header, so no record or offset is read before the
  // whole image has been found intact.
  if (ImageChecksum(header, Bytes(data + sizeof(Header), size - sizeof(Header))) !=
      header.checksum) {
    return refuse("bad checksum");
  }
  // With at most 64 lists, recordsEnd is at most 80 + 64 * 208 = 13392, so the product below
  // cannot overflow.
  if (header.listCount > kMaxLists) return refuse("list count out of bounds");
  const uint64_t recordsEnd = sizeof(Header) + uint64_t{header.listCount} * sizeof(ListRecord);
  if (recordsEnd > size) return refuse("list records cut short");

  std::vector<CSourcedList> lists;
  for (uint32_t i = 0; i < header.listCount; ++i) {
    ListRecord record;
    std::memcpy(&record, data + sizeof(Header) + i * sizeof(ListRecord), sizeof(record));
    CSourcedList list;
    if (record.keys > ELK_URL || (record.flags & ~kPlainLoaded) != 0) {
      return refuse("list form or flags out of bounds");
    }
    list.keys = static_cast<EListKeys>(record.keys);
    list.plainLoaded = (record.flags & kPlainLoaded) != 0;
    if (!ReadStamp(record.plain, data, recordsEnd, size, &list.plain) ||
        !ReadStamp(record.extra, data, recordsEnd, size, &list.extra)) {
      return refuse("file stamp out of bounds");
    }
    CFilterList::Arrays arrays;
    // An empty list must have every field zero, as the writer leaves the record of a list with no
    // entries.
    if (record.count == 0) {
      if (record.maxLength != 0 || record.blobOffset != 0 || record.blobSize != 0 ||
          record.offsetsOffset != 0 || record.slotsOffset != 0 || record.slotCount != 0) {
        return refuse("arrays of an empty list");
      }
    } else {
      // Bounds of the counts first, so that no product below overflows.
      if (record.count >= std::numeric_limits<uint32_t>::max() ||
          record.slotCount > (uint64_t{1} << 32) || record.offsetsOffset % 8 != 0 ||
          record.slotsOffset % 8 != 0 ||
          !Within(record.blobOffset, record.blobSize, recordsEnd, size) ||
          !Within(record.offsetsOffset, (record.count + 1) * sizeof(uint32_t), recordsEnd, size) ||
          !Within(record.slotsOffset, record.slotCount * sizeof(uint64_t), recordsEnd, size)) {
        return refuse("array out of bounds");
      }
      arrays.blob = Bytes(data + record.blobOffset, static_cast<size_t>(record.blobSize));
      arrays.offsets = reinterpret_cast<const uint32_t*>(data + record.offsetsOffset);
      arrays.count = static_cast<size_t>(record.count);
      arrays.slots = reinterpret_cast<const uint64_t*>(data + record.slotsOffset);
      arrays.slotCount = static_cast<size_t>(record.slotCount);
      arrays.maxLength = static_cast<size_t>(record.maxLength);
    }
    // Called for empty lists too, with default Arrays.
    if (!CFilterList::FromArrays(arrays, owner, &list.entries)) {
      return refuse("entries or hash table malformed");
    }
    lists.push_back(std::move(list));
  }
  // m_lists is replaced only when every list passed; it was cleared at the start, so a refused
  // image leaves no lists.
  m_lists = std::move(lists);
  return true;
}

// The first stored list with the same keys and both paths decides: when its files have changed,
// the result is false without looking further, and *settled is set only on success.
bool CListImage::Take(const std::string& plainPath, const std::string& extraPath, EListKeys keys,
                      CSourcedList* list, bool* settled) const {
  for (const CSourcedList& stored : m_lists) {
    if (stored.keys != keys || stored.plain.path != plainPath || stored.extra.path != extraPath) {
      continue;
    }
    CListFileStamp plain;
    CListFileStamp extra;
    bool nowSettled = false;
    if (!StillAsStamped(stored.plain, &plain, &nowSettled) ||
        !StillAsStamped(stored.extra, &extra, &nowSettled)) {
      return false;
    }
    *list = stored;
    list->plain = std::move(plain);
    list->extra = std::move(extra);
    *settled = nowSettled;
    return true;
  }
  return false;
}

// The array pieces are string_views into `lists`, not copies, so `lists` must outlive the write.
bool WriteListImage(const std::string& path, const std::vector<CSourcedList>& lists,
                    std::string* error) {
  if (lists.size() > kMaxLists) {
    *error = "more lists than an image holds";
    return false;
  }
  const uint64_t recordsEnd = sizeof(Header) + lists.size() * sizeof(ListRecord);
  std::vector<ListRecord> records(lists.size(), ListRecord{});
  std::string paths;
  const auto stampRecord = [&](const CListFileStamp& stamp, StampRecord* record) {
    // Offsets are absolute in the file: the end of the records plus the paths placed so far; each
    // path is padded to 8, so the arrays after them stay aligned.
    record->pathOffset = recordsEnd + paths.size();
    record->pathSize = stamp.path.size();
    paths += stamp.path;
    paths.resize(AlignUp(paths.size()), '\0');
    record->device = stamp.identity.device;
    record->inode = stamp.identity.inode;
    record->size = stamp.identity.size;
    record->modifiedNs = stamp.identity.modifiedNs;
    record->changedNs = stamp.identity.changedNs;
    record->textHash = stamp.textHash;
    record->flags = (stamp.present ? kStampPresent : 0u) | (stamp.recent ? kStampRecent : 0u);
  };
  for (size_t i = 0; i < lists.size(); ++i) {
    records[i].keys = static_cast<uint32_t>(lists[i].keys);
    records[i].flags = lists[i].plainLoaded ? kPlainLoaded : 0u;
    stampRecord(lists[i].plain, &records[i].plain);
    stampRecord(lists[i].extra, &records[i].extra);
  }

  // The arrays follow the paths in list order, each padded to 8 bytes.
  std::vector<std::string_view> data;
  // The absolute file offset where the next placed piece will start.
  uint64_t end = recordsEnd + paths.size();
  const auto place = [&](std::string_view bytes) {
    const uint64_t at = end;
    data.push_back(bytes);
    // The padding piece points into kZeros; AlignUp adds at most 7 bytes.
    data.emplace_back(kZeros, AlignUp(bytes.size()) - bytes.size());
    end += AlignUp(bytes.size());
    return at;
  };
  for (size_t i = 0; i < lists.size(); ++i) {
    const CFilterList::Arrays arrays = lists[i].entries.GetArrays();
    // The record's array fields stay zero, as Parse requires of an empty list.
    if (arrays.count == 0) continue;
    ListRecord& record = records[i];
    record.count = arrays.count;
    record.maxLength = arrays.maxLength;
    record.blobSize = arrays.blob.size();
    record.blobOffset = place(arrays.blob);
    record.offsetsOffset = place(Bytes(arrays.offsets, (arrays.count + 1) * sizeof(uint32_t)));
    record.slotCount = arrays.slotCount;
    record.slotsOffset = place(Bytes(arrays.slots, arrays.slotCount * sizeof(uint64_t)));
  }

  Header header = OwnHeader();
  header.listCount = static_cast<uint32_t>(lists.size());
  // Set before hashing, since the header is part of what is hashed.
  header.fileSize = end;
  std::string head(Bytes(&header, sizeof(header)));
  head.append(Bytes(records.data(), records.size() * sizeof(ListRecord)));
  head += paths;
  CChecksum checksum;
  // head starts with the header whose checksum field is still 0 from OwnHeader, and CChecksum
  // ignores how input is split, so this equals what ImageChecksum computes in Parse.
  checksum.Add(head);
  for (const std::string_view piece : data) checksum.Add(piece);
  header.checksum = checksum.Finish();
  // The header with its checksum replaces the first 80 bytes of head; the rest of head is
  // unchanged.
  std::memcpy(head.data(), &header, sizeof(header));
  data.insert(data.begin(), head);

  const std::string dir = GetDirOfPath(path);
  if (!dir.empty() && !platform::MakePrivateFolder(dir)) {
    *error = std::string("its folder can't be made: ") + std::strerror(errno);
    return false;
  }
  if (!platform::ReplaceFileWithPieces(path, data, 0600)) {
    *error = std::string("can't be written: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Keeps the magic, format, list count and everything after the header as given; returns false only
// when the bytes are shorter than a header.
bool SealListImage(std::string* bytes) {
  if (bytes->size() < sizeof(Header)) return false;
  Header header;
  std::memcpy(&header, bytes->data(), sizeof(header));
  const Header own = OwnHeader();
  std::memcpy(header.program, own.program, sizeof(own.program));
  header.fingerprint = own.fingerprint;
  header.fileSize = bytes->size();
  header.checksum = ImageChecksum(header, std::string_view(*bytes).substr(sizeof(Header)));
  std::memcpy(bytes->data(), &header, sizeof(header));
  return true;
}
