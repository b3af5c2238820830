// A log file per local day that is also replaced by size within the day, and
// whose old days are removed by age. Meant for a busy log with one writer
// that must stay private to its owner and bounded on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logging/logger.h"

// Writes to <folder>/<base>.<YYYY-MM-DD>.<ext>, the date being the local date
// of LogNow. Within a day a CFileLogHandler of that path replaces the file by
// size, keeping its numbered backups <...>.<ext>.1, .2, ... The first write
// on another date starts that date's file. Once a day has all its backups
// and its file is full, further messages of that day are refused (Write
// returns 0) rather than make its oldest part go: a flood of messages can't
// push the day's earlier ones out. Files the handler creates are
// readable by their owner only (0600), and so are the folders it makes
// (0700).
//
// At construction and at every change of date, the files of the folder named
// <base>.<YYYY-MM-DD>.<ext> or <base>.<YYYY-MM-DD>.<ext>.<digits> whose date
// lies before the first kept day are removed; the first kept day is today
// less (days kept - 1) calendar days. Nothing else is removed, nor files of a
// later date (left by a clock that was set back).
//
// A file or folder removed while the handler runs (a clean-up by hand) is
// made again at the next write. When it can't be, the handler has no file:
// writes return 0 and the next attempt waits for another second of LogNow,
// so a full disk or a folder in the way costs few system calls.
//
// Called under its logger's lock like every handler; it has no lock of its
// own.
class CDatedFileLogHandler : public CLogHandler {
 public:
  // `strDir` with or without a trailing "/" (empty: the current folder).
  // `strExt` without its dot; with an empty one the names end in the date.
  // `nMaxBytes` 0: no replacing by size. `nBackupCount` numbered backups of
  // a day beside its file. `nKeepDays` below 1 counts as 1 (today only).
  // Cleans up and opens today's file; a file that can't be opened is tried
  // again at a later write.
  CDatedFileLogHandler(const std::string& strDir, const std::string& strBaseName,
                       const std::string& strExt, uint64_t nMaxBytes, int nBackupCount,
                       int nKeepDays);
  ~CDatedFileLogHandler() override;

  // 1 when the whole message was written and flushed; 0 when there is no
  // file or the write or the flush failed (a full disk).
  int Write(const std::string& strMessage) override;

  // The path of the current date's file (open or last tried); empty while no
  // date could be had.
  const std::string& GetFileName() const { return m_strFileName; }
  // True while the handler has an open file.
  bool IsOpen() const { return m_pFile != nullptr && m_pFile->IsOpen(); }

  // The first local date kept at `tNow` (seconds since the epoch) when
  // `nKeepDays` days are kept, as YYYY-MM-DD: `nKeepDays` - 1 calendar days
  // before the date of `tNow`, whatever the lengths of the days between
  // (daylight saving). Empty when it can't be had.
  static std::string FirstKeptDate(int64_t tNow, int nKeepDays);

 private:
  // Closes the file of the old date, removes the files of the days no longer
  // kept and opens the file of `strDate`.
  void StartDate(const std::string& strDate, int64_t tNow);
  // Opens m_strFileName anew. On failure the handler is left without a file
  // and the time of the attempt is kept for the next one.
  bool Open(int64_t tNow);
  void RemoveOldFiles(int64_t tNow);
  // The date of a name this handler writes (see the class), or empty for
  // any other name.
  std::string DateOfName(const std::string& strName) const;
  std::string MakeFileName(const std::string& strDate) const;

  std::string m_strDir;  // ends in "/"
  std::string m_strBaseName;
  std::string m_strExt;
  uint64_t m_nMaxBytes;
  int m_nBackupCount;
  int m_nKeepDays;
  std::string m_strDate;  // of the current file
  std::string m_strFileName;
  std::unique_ptr<CFileLogHandler> m_pFile;  // null after a failed opening
  int64_t m_tLastFailure;                    // LogNow seconds of that failure
};
