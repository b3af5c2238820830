// The compiled image of a configuration's lists: every list as the loader
// builds it from its files (entries in their form, the [Extra] file merged
// in), written once into one file and, on later loads, mapped read-only and
// used in place, so that a start with millions of entries checks a file
// instead of parsing one. An image only ever saves work: one that is
// missing, made by another program version or format, damaged, or older
// than a file a list was made from is passed over, the list is read from
// its files as ever, and a new image takes the old one's place.
//
// The file, all numbers in the machine's byte order, every array starting
// on a multiple of 8 bytes:
//   header   magic "OMBLIST\x1A", format, list count, file size, checksum,
//            the form fingerprint (ListFormFingerprint), program version;
//   records  one a list: its form (EListKeys), whether its plain file was
//            read, entry count, longest entry, where its arrays are (see
//            CFilterList::Arrays), and the stamps of its two files;
//   data     the files' paths and the lists' arrays.
// The checksum covers every byte but its own. Nothing of a list's arrays is
// used before the whole file has passed every check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/filter_list.h"
#include "config/proxy_config.h"
#include "platform/mapped_file.h"

// A list file as it was when a list was made from it.
struct CListFileStamp {
  std::string path;      // as the loader resolved it (ANSI); empty: no file named
  bool present = false;  // stat found it; the identity is all zero otherwise
  platform::FileIdentity identity;
  // The file's times were less than two seconds older than the stamp: a
  // change made later within the same tick of the file system's clock, at
  // the same size, would leave the identity as it is. Such a file's text is
  // compared with textHash before an image's list made from it is used.
  bool recent = false;
  // FilterListHash of the bytes the list was made from; 0 when none could
  // be read.
  uint64_t textHash = 0;

  // The same file, unchanged as far as stat can tell.
  bool SameFileAs(const CListFileStamp& other) const {
    return path == other.path && present == other.present && identity == other.identity;
  }
};

// `path` (empty: no file) stamped as it is now; textHash 0.
CListFileStamp StampListFile(const std::string& path);

// One list of a configuration as its files make it.
struct CSourcedList {
  EListKeys keys = ELK_TEXT;
  CListFileStamp plain;  // the [Option] file, plain text
  CListFileStamp extra;  // the [Extra] file, one Base64 entry a line
  // The plain file was read: `entries` is the whole list. Otherwise the list
  // keeps what it held before, and `entries` (the extra file's alone) is
  // merged into it.
  bool plainLoaded = false;
  CFilterList entries;
};

// Reads `plainPath` as CProxyConfig::LoadList and `extraPath` as
// LoadEncodedList do, in the form `keys`, each file stamped just before it
// is read, with the hash of what was read. A file that is missing or can't
// be read gives no entries, as there. (Defined with the loaders.)
CSourcedList LoadSourcedList(const std::string& plainPath, const std::string& extraPath,
                             EListKeys keys);

// FilterListHash of the bytes of `path` as LoadSourcedList reads them; 0
// when they can't be read. (Defined with the loaders.)
uint64_t ListFileTextHash(const std::string& path);

// What the forms of entries depend on besides the program's own version:
// the ANSI code page, and the forms that the loaders give a set of entries
// that the code page, the IDNA library's tables and the host and URL rules
// each change. An image made under another fingerprint is not used.
// (Defined with the loaders.)
uint64_t ListFormFingerprint();

// The folder (ANSI, ending in "/") the proxy keeps its images in:
// platform::OmbrelCacheDir, the user's cache folder, or the state folder
// of the system service. Empty when there is none.
std::string ListImageDir();

// The image file of the configuration whose ini file is `iniFile`, in `dir`
// (ending in "/"): "lists-" and the 16 hex digits of the ini path's
// FilterListHash, ".img". Empty when `dir` is.
std::string ListImagePath(const std::string& dir, const std::string& iniFile);

class CListImage {
 public:
  // Maps the image at `path` and checks it whole. False, with this image
  // empty and the reason in *why when given, when the file is missing or
  // can't be mapped or fails a check (see Parse).
  bool Open(const std::string& path, std::string* why = nullptr);

  // Checks the image in `data` (`size` bytes, starting on a multiple of 8)
  // and takes its lists, which read the bytes in place and keep `owner`
  // alive. Refused: a wrong magic, format, program version or fingerprint;
  // a size other than the file's own; a bad checksum; more lists than an
  // image holds; a form, flag, count, offset or length out of bounds; an
  // array not aligned; arrays that CFilterList::FromArrays refuses. False,
  // with this image empty and the reason in *why when given, then.
  bool Parse(std::shared_ptr<const void> owner, const unsigned char* data, size_t size,
             std::string* why = nullptr);

  const std::vector<CSourcedList>& Lists() const { return m_lists; }

  // The list made from `plainPath` and `extraPath` in the form `keys`,
  // when both files are still the ones it was made from: the same path,
  // presence and identity, and for a recent stamp the same text. Then
  // *list holds it with the files' stamps of now, *settled tells whether a
  // stamp that was recent no longer is (an image written again would spare
  // the next load the text comparison), and the result is true. False,
  // with both untouched, otherwise.
  bool Take(const std::string& plainPath, const std::string& extraPath, EListKeys keys,
            CSourcedList* list, bool* settled) const;

 private:
  std::vector<CSourcedList> m_lists;
};

// Writes an image of `lists` to `path` (mode 0600, its folder made with mode
// 0700 when missing) through a new file renamed into place, so that a
// running proxy's mapping of the old one stays as it was. False, with
// `path` as it was and the reason in *error, when it can't be done.
bool WriteListImage(const std::string& path, const std::vector<CSourcedList>& lists,
                    std::string* error);

// Gives an image in `bytes` this program's version and fingerprint, its
// own size, and the checksum of what it then holds: what a damaged or
// forged image needs to be checked past those fields. False, `bytes`
// untouched, when it is shorter than a header.
bool SealListImage(std::string* bytes);
