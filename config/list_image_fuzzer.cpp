// The list image loader on any bytes: it refuses them, or gives lists whose
// lookups stay inside the image and whose entries are in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/list_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses: odd gives the rest this program's version and
  // fingerprint, its size and its checksum, so that changes reach the checks
  // behind those; even reads the rest as it stands.
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) SealListImage(&bytes);
  // A mapping starts on a page; the input is copied to a multiple of 8.
  auto storage = std::make_shared<std::vector<uint64_t>>((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(storage->data(), bytes.data(), bytes.size());
  CListImage image;
  if (!image.Parse(storage, reinterpret_cast<const unsigned char*>(storage->data()),
                   bytes.size())) {
    if (!image.Lists().empty()) std::abort();
    return 0;
  }
  storage.reset();  // the lists alone keep the bytes now
  const std::vector<CSourcedList> lists = image.Lists();
  image = CListImage();
  for (const CSourcedList& list : lists) {
    const std::vector<std::string> entries = list.entries.Entries();
    if (entries.size() != list.entries.size()) std::abort();
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!(entries[i - 1] < entries[i])) std::abort();
    }
    for (const std::string& entry : entries) {
      (void)list.entries.Contains(entry);
      (void)list.entries.MatchesDomainOf("www." + entry);
    }
    (void)list.entries.MatchesDomainOf("www.example.com");
    (void)list.entries.OccursIn(bytes);
    // A change builds data of its own, from the image's entries.
    CFilterList changed = list.entries;
    changed.Insert("fuzz.example");
    if (!changed.Contains("fuzz.example") || changed.size() < list.entries.size()) std::abort();
  }
  return 0;
}
