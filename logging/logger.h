// A small logging library: a logger passes each message through an optional
// formatter and then to its handlers, in the order they were added. Handlers
// write to files that are replaced by size (CFileLogHandler) or by local day
// (CDailyRotatingFileLogHandler). There are no levels: every message that
// reaches a logger is written. Paths are ANSI and use "/" as separator. Times
// come from LogNow (logging/log_clock.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/thread_util.h"

// Closes a C file stream.
struct CFileCloser {
  void operator()(std::FILE* pFile) const;
};
using FilePtr = std::unique_ptr<std::FILE, CFileCloser>;

// Writes one message somewhere. Handlers are called under their logger's
// lock, so they need no lock of their own.
class CLogHandler {
 public:
  virtual ~CLogHandler() = default;
  // 1 when the whole message was written and flushed; 0 when it was dropped
  // (no open file) or the write or flush failed.
  virtual int Write(const std::string& strMessage) = 0;
};

// Rewrites each message before the handlers see it.
class CLogFormatter {
 public:
  virtual ~CLogFormatter() = default;
  virtual void Format(std::string* pText) = 0;
};

class CLogger {
 public:
  CLogger();
  // Takes ownership of both; either may be null.
  CLogger(CLogHandler* pHandler, CLogFormatter* pFormatter);
  // Destroys the handlers in the order they were added, then the formatter.
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Appends a handler and takes ownership of it; null is ignored.
  void AddHandler(CLogHandler* pHandler);
  // Removes and destroys a handler of this logger; a pointer the logger does
  // not hold is left alone.
  void RemoveHandler(CLogHandler* pHandler);
  // Destroys the current formatter and takes ownership of the new one (null:
  // messages pass unchanged).
  void SetFormatter(CLogFormatter* pFormatter);

  // Write of the text; null is ignored.
  virtual void Log(const char* pszText);
  // Formats a copy of the message and hands it to every handler, all under
  // the logger's lock, so messages of one logger never interleave.
  virtual void Write(const std::string& strText);
  // Log and Write with a line feed appended.
  virtual void LogLine(const char* pszText);
  virtual void WriteLine(const std::string& strText);
  // printf-style; the result is cut at kFormatBufferSize - 1 bytes.
  virtual void LogFormat(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

  static constexpr size_t kFormatBufferSize = 8192;

 protected:
  // The printf-style text cut at kFormatBufferSize - 1 bytes; false, with
  // *out untouched, when the format fails.
  static bool FormatBounded(std::string* out, const char* pszFormat, va_list args)
      __attribute__((format(printf, 2, 0)));

  // Guards the handlers and the formatter, and serialises the messages.
  CLock m_cs;

 private:
  std::vector<std::unique_ptr<CLogHandler>> m_vecHandlers;
  std::unique_ptr<CLogFormatter> m_pFormatter;
};

// Appends to one file and, when a write would take it past a size limit,
// moves it to path.1 (path.1 to path.2, and so on up to the backup count)
// and starts it anew.
class CFileLogHandler : public CLogHandler {
 public:
  // `nMaxBytes` 0 means the file is never replaced. `bBinary` nonzero opens
  // with "ab", zero with "a" (the same bytes here). The folders of the path
  // are made; a file that can't be opened leaves the handler without one,
  // dropping messages until a rotation opens it. `bPrivate` makes the folders
  // it creates 0700 and the files it creates 0600, whatever the umask, for
  // logs that only their owner may read; files already there keep their bits.
  CFileLogHandler(const std::string& strPath, uint64_t nMaxBytes, int nBackupCount, int bBinary,
                  bool bPrivate = false);
  ~CFileLogHandler() override;

  int Write(const std::string& strMessage) override;

  // True while the handler has an open file.
  bool IsOpen() const { return m_pFile != nullptr; }
  // The size of the open file after the last write (at opening: what it
  // held).
  uint64_t GetFileSize() const { return m_nFileSize; }

 protected:
  virtual bool Open();
  virtual bool ShouldRollover(const std::string& strMessage);
  // Shifts the backups, moves the file to path.1 and reopens the path. Errors
  // while deleting or renaming are ignored. True when the new file is open.
  virtual bool DoRollover();
  virtual bool WriteBytes(const std::string& strMessage);

 private:
  std::string m_szPath;
  int m_bBinary;
  uint64_t m_nMaxBytes;
  int m_nBackupCount;
  bool m_bPrivate;
  FilePtr m_pFile;
  // The size of the open file: taken at opening (an existing file that is
  // continued counts with what it holds), then the position after each write.
  uint64_t m_nFileSize = 0;
};

// Writes to dir/base.YYYY-MM-DD.ext for the current local day and starts the
// next day's file at the first write after midnight, deleting older dated
// files of the same name so that only the newest remain.
class CDailyRotatingFileLogHandler : public CLogHandler {
 public:
  // Opens today's file (continuing it when it exists) and cleans up.
  explicit CDailyRotatingFileLogHandler(const std::string& strPath);
  ~CDailyRotatingFileLogHandler() override;

  int Write(const std::string& strMessage) override;

  // The path of the open (or last tried) file.
  const std::string& GetFileName() const { return m_strFileName; }

 protected:
  virtual bool Open();
  // True when the local date differs from that of the open file.
  virtual bool ShouldRollover(const std::string& strMessage);
  // Opens the file of the current date and deletes the older dated files.
  virtual void DoRollover();
  virtual bool WriteBytes(const std::string& strMessage);
  // The current local date as YYYY-MM-DD; empty when it can't be formatted.
  virtual std::string GetDateString();
  // base.date.ext; with an empty extension the name ends in ".".
  virtual std::string MakeFileName(const std::string& strBaseName, const std::string& strExt,
                                   const std::string& strDate);

 private:
  std::string m_szBaseName;
  std::string m_szExt;
  std::string m_szDir;  // up to and including the last "/", or empty
  int m_bBinary = 0;
  int m_nKeepFiles = 1;  // dated files left by a clean-up
  std::string m_strDate;
  std::string m_strFileName;
  FilePtr m_pFile;
};

// Puts a block "\n<local time>\n" before the first message of every second.
class CDateTimeLogFormatter : public CLogFormatter {
 public:
  CDateTimeLogFormatter();
  void Format(std::string* pText) override;

 private:
  std::string m_strTimeFormat;
  int64_t m_tLastStamp = 0;  // seconds of the last stamp written
};

// `tTime` (seconds since the epoch) in local time, formatted by strftime into
// at most 127 bytes; empty when either step fails.
std::string FormatLocalTime(const char* pszFormat, int64_t tTime);

// The local date of `tTime` (seconds since the epoch) less `nDaysBack`
// calendar days, as YYYY-MM-DD, however long the days between (daylight
// saving); empty when the local time can't be had. Calendar arithmetic only:
// unlike mktime it never touches the C library's time zone state, which a
// thread may not share with another one that reads local time.
std::string LocalDateBefore(int64_t tTime, int nDaysBack);

// Puts "YYYY-MM-DD hh:mm:ss.mmm  " (the local time of LogNow, two blanks)
// before *pText.
void AddTimePrefix(std::string* pText);

// "%.2X " of every byte: "0A FF " for the bytes 0x0A 0xFF.
std::string HexDump(const void* pData, size_t nCount);

// The local time of LogNow as "YYYY-MM-DD hh:mm:ss.mmm" (no trailing blanks).
std::string LocalTimeWithMillis();
