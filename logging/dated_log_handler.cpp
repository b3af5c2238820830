#include "logging/dated_log_handler.h"

#include <chrono>
#include <limits>
#include <vector>

#include "logging/log_clock.h"
#include "platform/fs.h"

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(LogNow().time_since_epoch()).count();
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// YYYY-MM-DD: four digits, a dash, two digits, a dash, two digits. Dates of
// this form compare as strings in the order of time.
bool IsDate(const std::string& strText) {
  if (strText.size() != 10) return false;
  for (size_t i = 0; i < strText.size(); ++i) {
    const bool bDash = i == 4 || i == 7;
    if (bDash ? strText[i] != '-' : !IsDigit(strText[i])) return false;
  }
  return true;
}

}  // namespace

CDatedFileLogHandler::CDatedFileLogHandler(const std::string& strDir,
                                           const std::string& strBaseName,
                                           const std::string& strExt, uint64_t nMaxBytes,
                                           int nBackupCount, int nKeepDays)
    : m_strDir(strDir.empty() ? std::string("./") : strDir),
      m_strBaseName(strBaseName),
      m_strExt(strExt),
      m_nMaxBytes(nMaxBytes),
      m_nBackupCount(nBackupCount),
      m_nKeepDays(nKeepDays < 1 ? 1 : nKeepDays),
      m_tLastFailure(std::numeric_limits<int64_t>::min()) {
  if (m_strDir.back() != '/') m_strDir.push_back('/');
  const int64_t tNow = NowSeconds();
  const std::string strDate = FormatLocalTime("%Y-%m-%d", tNow);
  if (!strDate.empty()) StartDate(strDate, tNow);
}

CDatedFileLogHandler::~CDatedFileLogHandler() = default;

int CDatedFileLogHandler::Write(const std::string& strMessage) {
  const int64_t tNow = NowSeconds();
  const std::string strDate = FormatLocalTime("%Y-%m-%d", tNow);
  if (!strDate.empty() && strDate != m_strDate) {
    StartDate(strDate, tNow);
  } else if (!m_strFileName.empty()) {
    // An open file whose path is gone was removed by someone else: what is
    // written to it would be lost with it.
    const bool bUsable = IsOpen() && platform::PathExists(m_strFileName);
    if (!bUsable && (m_pFile != nullptr || tNow != m_tLastFailure)) Open(tNow);
  }
  if (!IsOpen()) return 0;
  // A day is its file and m_nBackupCount older parts. With all of them
  // there, replacing the file once more would drop the day's first lines,
  // and whoever could make many lines could make the early ones go: the
  // message is refused instead, and the day keeps what it has.
  if (m_nMaxBytes != 0 && m_nBackupCount > 0 &&
      m_pFile->GetFileSize() + strMessage.size() > m_nMaxBytes &&
      platform::PathExists(m_strFileName + "." + std::to_string(m_nBackupCount))) {
    return 0;
  }
  return m_pFile->Write(strMessage);
}

std::string CDatedFileLogHandler::FirstKeptDate(int64_t tNow, int nKeepDays) {
  const std::string strDate = LocalDateBefore(tNow, (nKeepDays < 1 ? 1 : nKeepDays) - 1);
  // Years before 1000 or after 9999 don't have the form that compares right.
  return IsDate(strDate) ? strDate : std::string();
}

void CDatedFileLogHandler::StartDate(const std::string& strDate, int64_t tNow) {
  m_pFile.reset();
  m_strDate = strDate;
  m_strFileName = m_strDir + MakeFileName(strDate);
  RemoveOldFiles(tNow);
  Open(tNow);
}

bool CDatedFileLogHandler::Open(int64_t tNow) {
  m_pFile = std::make_unique<CFileLogHandler>(m_strFileName, m_nMaxBytes, m_nBackupCount,
                                              /*bBinary=*/1, /*bPrivate=*/true);
  if (m_pFile->IsOpen()) return true;
  m_pFile.reset();
  m_tLastFailure = tNow;
  return false;
}

void CDatedFileLogHandler::RemoveOldFiles(int64_t tNow) {
  const std::string strFirstKept = FirstKeptDate(tNow, m_nKeepDays);
  if (strFirstKept.empty()) return;
  std::vector<platform::DirEntry> vecEntries;
  // The pattern ignores case; DateOfName then checks each name exactly.
  if (!platform::ReadDirectory(m_strDir, m_strBaseName + ".*", &vecEntries)) return;
  for (const platform::DirEntry& entry : vecEntries) {
    if (entry.isDirectory) continue;
    const std::string strDate = DateOfName(entry.name);
    if (!strDate.empty() && strDate < strFirstKept) platform::RemoveFile(m_strDir + entry.name);
  }
}

std::string CDatedFileLogHandler::DateOfName(const std::string& strName) const {
  // <base>.<date>[.<ext>][.<digits>]
  const std::string strPrefix = m_strBaseName + ".";
  if (strName.compare(0, strPrefix.size(), strPrefix) != 0) return std::string();
  std::string strDate = strName.substr(strPrefix.size(), 10);
  if (!IsDate(strDate)) return std::string();
  size_t nPos = strPrefix.size() + strDate.size();
  if (!m_strExt.empty()) {
    const std::string strExt = "." + m_strExt;
    if (strName.compare(nPos, strExt.size(), strExt) != 0) return std::string();
    nPos += strExt.size();
  }
  if (nPos == strName.size()) return strDate;
  if (strName[nPos] != '.' || nPos + 1 == strName.size()) return std::string();
  for (size_t i = nPos + 1; i < strName.size(); ++i) {
    if (!IsDigit(strName[i])) return std::string();
  }
  return strDate;
}

std::string CDatedFileLogHandler::MakeFileName(const std::string& strDate) const {
  std::string strName = m_strBaseName + "." + strDate;
  if (!m_strExt.empty()) strName += "." + m_strExt;
  return strName;
}
