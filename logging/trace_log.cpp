/*
 * Opens the file once, after making its folders, and writes each line whole under the lock with an
 * immediate flush. A file that failed to open turns Write into a no-op.
 */
#include "logging/trace_log.h"

#include "platform/fs.h"

CTraceLog::CTraceLog(const std::string& strPath, bool bAppend) : m_strPath(strPath) {
  platform::MakeFoldersOf(m_strPath);
  m_pFile.reset(platform::OpenFile(m_strPath, bAppend ? "ab" : "wb"));
}

CTraceLog::~CTraceLog() = default;

void CTraceLog::Write(const std::string& strText) {
  CLockRerav guard(m_lock);
  if (!m_pFile) return;
  const std::string strLine =
      m_bTimeStamp ? LocalTimeWithMillis() + "  " + strText + "\n" : strText + "\n";
  std::fwrite(strLine.data(), strLine.size(), 1, m_pFile.get());
  std::fflush(m_pFile.get());
}
