// The proxy's one configuration object: the ini file beside the program (UTF-8
// with a byte-order mark), its ANSI working copy that the profile functions
// read and write, the filter lists that the file names, and the paused flag.
// Nothing here reports a failure by throwing or ending the process: the list
// loaders return 1 when they loaded and 0 when they left their output as it
// was; Load and Save return nothing and say what they leave behind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/filter_lists.h"
#include "support/thread_util.h"

// What a list file's entries are, and so the form they are kept in: the
// form requests are looked up in, made once at load so that a lookup costs
// no more than a plain comparison.
enum EListKeys {
  ELK_TEXT,  // any text, lower-cased
  ELK_HOST,  // host names, canonical (CanonicalHostKey)
  ELK_URL,   // URLs and pieces of them, canonical (CanonicalUrlEntry)
};

// [Log] MaxSizeMB and KeepDays when the keys are missing.
inline constexpr uint32_t kDefaultLogMaxSizeMB = 10;
inline constexpr uint32_t kDefaultLogKeepDays = 30;

// The system service's port when [Service] Port names none.
inline constexpr uint16_t kDefaultServicePort = 3130;

class CProxyConfig {
 public:
  // The process's configuration, created empty on the first call.
  static CProxyConfig* GetInstance();

  CProxyConfig();
  CProxyConfig(const CProxyConfig&) = delete;
  CProxyConfig& operator=(const CProxyConfig&) = delete;

  // Reads the ini file into the working copy, reads the seventeen keys and
  // loads every list, the GIF and the script they name (relative paths from
  // the ini file's folder, ConfigDir). Everything is read and built without m_lock and put in
  // place under it at once, so requests never wait for a reload nor see half of
  // one. A list, GIF or script whose file is missing keeps what it had; the
  // paused flag and the temporary white hosts are never touched. The keys
  // that are only read ([Https], [Limits], [Log], [Service], [Protect]) are read
  // too; [Protect] Accounts names are looked up in the system's user
  // database at each load.
  //
  // What would otherwise pass in silence is a problem, each one short text
  // naming the file or the key: the ini file missing or unreadable; the
  // working copy that can't be written; in a section the proxy reads
  // ([Option], [Extra], [Https], [Limits], [Log], [Service], [Protect]) a key it
  // does not read, or a second line of a section or key (only the first
  // counts); a file named by a non-empty key that is missing or can't be
  // read; a value of [Service] or [Protect] that is no port or no account, a
  // value of [Log] that the key does not take.
  // Each is one trace line (on standard error, "CProxyConfig::Load() - " and
  // the text); with `pProblems` they are put there instead (none: empty), and
  // not traced.
  //
  // The system service (m_lists.m_bSystemMode) fails closed: when the ini
  // file, or a file that a non-empty key names, is missing or can't be read,
  // nothing in force changes (lists, keys, accounts, the working copy), the
  // problems are reported as above, the first of those files' problems goes
  // to *pFatal when given, and the result is false. True otherwise, and
  // always in the per-user mode, which keeps what it can.
  bool Load(std::vector<std::string>* pProblems = nullptr, std::string* pFatal = nullptr);

  // Writes the seventeen keys into the working copy and rewrites the ini file
  // from it (UTF-8 with a byte-order mark), through a new file renamed over the
  // old one. When the working copy can't be read back the ini file is left as
  // it was. The system service never rewrites its ini file: it is root's, and
  // what a command changes lasts until the next load. May be called with
  // m_lock held.
  void Save();

  // A request's view of the filter data: a copy of m_lists taken under
  // m_lock, shared with every other request until the configuration changes,
  // so taking one costs a reference count whatever the lists hold. Also reads
  // m_bPaused under the same hold of the lock when `pPaused` is given.
  std::shared_ptr<const CFilterLists> Snapshot(int* pPaused = nullptr);

  // Load a plain or an encoded list file into `list`, replacing its entries.
  // 0, with `list` unchanged, when the file is missing, unreadable or shorter
  // than 3 bytes; 1 otherwise. `keys` says what the entries are and so the
  // form they are kept in (EListKeys); an entry whose form is empty is
  // dropped, since it would match everything.
  static int LoadList(const std::string& path, CFilterList& list, EListKeys keys = ELK_TEXT);
  static int LoadEncodedList(const std::string& path, CFilterList& list, EListKeys keys = ELK_TEXT);

  // The folder relative names of the ini file resolve against, ending in
  // "/": the ini file's own (the program's in a portable installation), the
  // program's while no ini file is set.
  std::string ConfigDir() const;

  // The file names of the last load's keys (lists, GIF, script) that are
  // not empty, as the ini file writes them, in the order they are written.
  std::vector<std::string> NamedFiles();

  int m_bPaused = 0;             // guarded by m_lock
  std::string m_strIniFile;      // the ini file in force (beside the program, or the user's)
  std::string m_strWorkIniFile;  // its ANSI working copy, the profile file
  // The folder of the installation's own block and danger pages, ending in
  // "/", which the reserved page host serves; set once before the server
  // starts and read-only after. Empty serves none.
  std::string m_strPagesDir;

  // The folder (ANSI, ending in "/") that keeps the image of this
  // configuration's lists (config/list_image.h, ListImagePath): a list whose
  // files are still those the image was made from is taken from it, mapped,
  // instead of being read, and an image that is missing or out of date is
  // written anew by the load. Set once before the first load; empty (the
  // default) keeps no image.
  std::string m_strListImageDir;

  // Section Service, read only, guarded by m_lock: the system service's
  // fixed port (kDefaultServicePort when the key is missing or no port).
  uint16_t m_nServicePort = kDefaultServicePort;
  // [Protect] Strict=1, read only, guarded by m_lock: the protected
  // accounts' every outbound connection but to loopback and DNS is refused,
  // not only the web's ports (tarnwick --protect).
  bool m_bProtectStrict = false;
  // Section Log, read only, guarded by m_lock: a decision log file is
  // replaced once it would grow past MaxSizeMB megabytes (0: only by day),
  // and files older than KeepDays days are removed.
  uint32_t m_nLogMaxSizeMB = kDefaultLogMaxSizeMB;
  uint32_t m_nLogKeepDays = kDefaultLogKeepDays;

  // Section Option, guarded by m_lock.
  std::string m_strWhiteHostFile;
  std::string m_strBlackHostFile;
  std::string m_strBlackUrlFile;
  std::string m_strDangerHostFile;
  std::string m_strDangerUrlFile;
  std::string m_strDangerImgUrlFile;
  std::string m_strDangerShowGifFile;
  std::string m_strInjectJsFile;
  // Section Extra, guarded by m_lock.
  std::string m_strExtraWhiteHostFile;
  std::string m_strExtraBlackHostFile;
  std::string m_strExtraBlackUrlFile;
  std::string m_strExtraDangerHostFile;
  std::string m_strExtraDangerUrlFile;
  std::string m_strExtraDangerImgUrlFile;

  CFilterLists m_lists;  // guarded by m_lock
  CLock m_lock;          // re-entrant: Save is called by commands that hold it

 private:
  struct Keys;
  struct ServiceKeys;
  struct LogKeys;
  Keys ReadKeys();
  void StoreKeys(const Keys& keys);
  // [Service] and [Protect] from the working copy, accounts resolved, with
  // a problem for each value that is no port or no account.
  ServiceKeys ReadServiceKeys(std::vector<std::string>* problems) const;
  // [Log] from the working copy, with a problem for each value that is not
  // one the key takes (`systemMode` sets the default of Decisions).
  LogKeys ReadLogKeys(bool systemMode, std::vector<std::string>* problems) const;
  // The problems of Load, for the ini file read (or not) and `keys` read
  // from the working copy (written or not). The first problem that makes
  // the system service refuse the load (the ini file or a named file
  // missing or unreadable) also goes to *fatal; empty when there is none.
  std::vector<std::string> FindProblems(bool iniRead, bool workWritten, const Keys& keys,
                                        std::string* fatal) const;

  // The last snapshot handed out; replaced when m_lists no longer shares its
  // data. Guarded by m_lock.
  std::shared_ptr<const CFilterLists> m_snapshot;
  std::mutex m_loadMutex;  // one reload at a time
  // Serialises the conversions between the ini file and the working copy.
  // Taken after m_lock, or without it; never the other way round.
  std::mutex m_fileMutex;
};

// The configuration every part of the proxy reads; set once at start-up.
extern CProxyConfig* g_pConfig;
