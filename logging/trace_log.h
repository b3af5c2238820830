// A plain text file log: one line per write, flushed at once, optionally
// behind the local time. Safe on any thread.
#pragma once

#include <string>

#include "logging/logger.h"
#include "support/thread_util.h"

class CTraceLog {
 public:
  // Opens `strPath` for writing, appending when `bAppend` is true and
  // emptying it otherwise; the folders of the path are made. Other
  // processes may read and write the file meanwhile. When it can't be
  // opened, every write is dropped.
  CTraceLog(const std::string& strPath, bool bAppend);
  virtual ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Writes `strText` and a line feed; with time stamps on, the line reads
  // "YYYY-MM-DD hh:mm:ss.mmm  text".
  void Write(const std::string& strText);

  void SetTimeStamp(bool bOn) { m_bTimeStamp = bOn ? 1 : 0; }
  bool GetTimeStamp() const { return m_bTimeStamp != 0; }
  const std::string& GetPath() const { return m_strPath; }
  bool IsOpen() const { return m_pFile != nullptr; }

 private:
  std::string m_strPath;
  FilePtr m_pFile;
  CLock m_lock;  // serialises writes
  int m_bTimeStamp = 0;
};
