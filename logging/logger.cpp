#include "logging/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <ctime>

#include "logging/log_clock.h"
#include "platform/fs.h"
#include "support/file_util.h"
#include "support/string_util.h"

void CFileCloser::operator()(std::FILE* pFile) const {
  if (pFile != nullptr) std::fclose(pFile);
}

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(LogNow().time_since_epoch()).count();
}

// Flushes after a write of all bytes; the handlers' common last step.
int FlushResult(std::FILE* pFile, bool bWritten) {
  const bool bFlushed = std::fflush(pFile) == 0;
  return bWritten && bFlushed ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CLogger

CLogger::CLogger() = default;

CLogger::CLogger(CLogHandler* pHandler, CLogFormatter* pFormatter) : m_pFormatter(pFormatter) {
  if (pHandler != nullptr) m_vecHandlers.emplace_back(pHandler);
}

CLogger::~CLogger() {
  for (std::unique_ptr<CLogHandler>& pHandler : m_vecHandlers) pHandler.reset();
  m_pFormatter.reset();
}

void CLogger::AddHandler(CLogHandler* pHandler) {
  if (pHandler == nullptr) return;
  CLockRerav guard(m_cs);
  m_vecHandlers.emplace_back(pHandler);
}

void CLogger::RemoveHandler(CLogHandler* pHandler) {
  CLockRerav guard(m_cs);
  auto it = std::find_if(m_vecHandlers.begin(), m_vecHandlers.end(),
                         [pHandler](const auto& p) { return p.get() == pHandler; });
  if (it != m_vecHandlers.end()) m_vecHandlers.erase(it);
}

void CLogger::SetFormatter(CLogFormatter* pFormatter) {
  CLockRerav guard(m_cs);
  m_pFormatter.reset(pFormatter);
}

void CLogger::Log(const char* pszText) {
  if (pszText == nullptr) return;
  Write(std::string(pszText));
}

void CLogger::Write(const std::string& strText) {
  std::string strMessage = strText;
  CLockRerav guard(m_cs);
  if (m_pFormatter) m_pFormatter->Format(&strMessage);
  for (const std::unique_ptr<CLogHandler>& pHandler : m_vecHandlers) pHandler->Write(strMessage);
}

void CLogger::LogLine(const char* pszText) {
  if (pszText == nullptr) return;
  Write(std::string(pszText) + "\n");
}

void CLogger::WriteLine(const std::string& strText) {
  Write(strText + "\n");
}

bool CLogger::FormatBounded(std::string* out, const char* pszFormat, va_list args) {
  char buffer[kFormatBufferSize];
  if (std::vsnprintf(buffer, sizeof(buffer), pszFormat, args) < 0) return false;
  *out = buffer;
  return true;
}

void CLogger::LogFormat(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  std::string text;
  const bool ok = FormatBounded(&text, pszFormat, args);
  va_end(args);
  if (ok) Log(text.c_str());
}

// ---------------------------------------------------------------------------
// CFileLogHandler

CFileLogHandler::CFileLogHandler(const std::string& strPath, uint64_t nMaxBytes, int nBackupCount,
                                 int bBinary, bool bPrivate)
    : m_szPath(strPath),
      m_bBinary(bBinary),
      m_nMaxBytes(nMaxBytes),
      m_nBackupCount(nBackupCount),
      m_bPrivate(bPrivate) {
  Open();
}

CFileLogHandler::~CFileLogHandler() = default;

int CFileLogHandler::Write(const std::string& strMessage) {
  if (ShouldRollover(strMessage) && !DoRollover()) return 0;
  if (!m_pFile) return 0;
  const bool bWritten = WriteBytes(strMessage);
  const long nPos = std::ftell(m_pFile.get());
  if (nPos >= 0) m_nFileSize = static_cast<uint64_t>(nPos);
  return FlushResult(m_pFile.get(), bWritten);
}

bool CFileLogHandler::Open() {
  m_pFile.reset();
  if (!m_bPrivate) {
    platform::MakeFoldersOf(m_szPath);
  } else {
    const size_t nSlash = m_szPath.rfind('/');
    if (nSlash != std::string::npos) {
      std::vector<std::string> vecMade;
      platform::MakeFolders(m_szPath.substr(0, nSlash + 1), 0700, &vecMade);
    }
    // Made empty with its final bits before the append opens it, so the file
    // is never readable by others, not even for a moment.
    if (!platform::PathExists(m_szPath)) platform::CreateFileExclusively(m_szPath, "", 0600);
  }
  // A private log is closed on exec ("e"): a program the process starts
  // gets no descriptor of it.
  const char* mode = m_bPrivate ? (m_bBinary ? "abe" : "ae") : (m_bBinary ? "ab" : "a");
  m_pFile.reset(platform::OpenFile(m_szPath, mode));
  m_nFileSize = 0;
  if (!m_pFile) return false;
  if (std::fseek(m_pFile.get(), 0, SEEK_END) == 0) {
    const long nPos = std::ftell(m_pFile.get());
    if (nPos >= 0) m_nFileSize = static_cast<uint64_t>(nPos);
  }
  return true;
}

bool CFileLogHandler::ShouldRollover(const std::string& strMessage) {
  if (m_nMaxBytes == 0) return false;
  return m_nFileSize + strMessage.size() > m_nMaxBytes;
}

bool CFileLogHandler::DoRollover() {
  m_pFile.reset();
  for (int n = m_nBackupCount - 1; n >= 1; --n) {
    const std::string strFrom = FormatString("%s.%d", m_szPath.c_str(), n);
    if (FileExists(strFrom)) {
      const std::string strTo = FormatString("%s.%d", m_szPath.c_str(), n + 1);
      platform::RemoveFile(strTo);
      platform::RenameFile(strFrom, strTo);
    }
  }
  const std::string strFirst = m_szPath + ".1";
  if (FileExists(strFirst)) platform::RemoveFile(strFirst);
  platform::RenameFile(m_szPath, strFirst);
  // The rename may have failed; the file starts anew either way.
  platform::RemoveFile(m_szPath);
  return Open();
}

bool CFileLogHandler::WriteBytes(const std::string& strMessage) {
  if (strMessage.empty()) return true;
  return std::fwrite(strMessage.data(), strMessage.size(), 1, m_pFile.get()) == 1;
}

// ---------------------------------------------------------------------------
// CDailyRotatingFileLogHandler

CDailyRotatingFileLogHandler::CDailyRotatingFileLogHandler(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  if (nSlash != std::string::npos) m_szDir = strPath.substr(0, nSlash + 1);
  SplitFileName(strPath, &m_szBaseName, &m_szExt);
  m_strDate = GetDateString();
  DoRollover();
}

CDailyRotatingFileLogHandler::~CDailyRotatingFileLogHandler() = default;

int CDailyRotatingFileLogHandler::Write(const std::string& strMessage) {
  if (ShouldRollover(strMessage)) DoRollover();
  if (!m_pFile) return 0;
  return FlushResult(m_pFile.get(), WriteBytes(strMessage));
}

bool CDailyRotatingFileLogHandler::Open() {
  m_pFile.reset();
  platform::MakeFoldersOf(m_strFileName);
  m_pFile.reset(platform::OpenFile(m_strFileName, m_bBinary ? "ab" : "a"));
  return m_pFile != nullptr;
}

bool CDailyRotatingFileLogHandler::ShouldRollover(const std::string& /*strMessage*/) {
  return GetDateString() != m_strDate;
}

void CDailyRotatingFileLogHandler::DoRollover() {
  m_pFile.reset();
  m_strDate = GetDateString();
  m_strFileName = m_szDir + MakeFileName(m_szBaseName, m_szExt, m_strDate);
  Open();

  // Any date: base.????-??-??.ext (escaped so that no "??-" is a trigraph).
  const std::string strPattern =
      m_szExt.empty()
          ? FormatString("%s.?\?\?\?-?\?-?\?", m_szBaseName.c_str())
          : FormatString("%s.?\?\?\?-?\?-?\?.%s", m_szBaseName.c_str(), m_szExt.c_str());
  std::vector<std::string> vecFiles;
  std::vector<std::string> vecDirs;
  // A path without folder lives in the current folder.
  ListDirectory(m_szDir.empty() ? std::string("./") : m_szDir, strPattern, &vecFiles, &vecDirs);
  if (m_szDir.empty()) {
    for (std::string& strFile : vecFiles) strFile.erase(0, 2);
  }
  std::stable_sort(vecFiles.begin(), vecFiles.end());
  if (vecFiles.size() <= static_cast<size_t>(m_nKeepFiles)) return;
  const size_t nDelete = vecFiles.size() - static_cast<size_t>(m_nKeepFiles);
  for (size_t i = 0; i < nDelete; ++i) {
    // The file just opened sorts last only while no file carries a later
    // date (a clock set back); it is never the one to go.
    if (vecFiles[i] == m_strFileName) continue;
    platform::RemoveFile(vecFiles[i]);
  }
}

bool CDailyRotatingFileLogHandler::WriteBytes(const std::string& strMessage) {
  if (strMessage.empty()) return true;
  return std::fwrite(strMessage.data(), strMessage.size(), 1, m_pFile.get()) == 1;
}

std::string CDailyRotatingFileLogHandler::GetDateString() {
  return FormatLocalTime("%Y-%m-%d", NowSeconds());
}

std::string CDailyRotatingFileLogHandler::MakeFileName(const std::string& strBaseName,
                                                       const std::string& strExt,
                                                       const std::string& strDate) {
  return FormatString("%s.%s.%s", strBaseName.c_str(), strDate.c_str(), strExt.c_str());
}

// ---------------------------------------------------------------------------
// CDateTimeLogFormatter

CDateTimeLogFormatter::CDateTimeLogFormatter() : m_strTimeFormat("%Y-%m-%d %H:%M:%S") {}

void CDateTimeLogFormatter::Format(std::string* pText) {
  const int64_t tNow = NowSeconds();
  const std::string strStamp = FormatLocalTime(m_strTimeFormat.c_str(), tNow);
  if (tNow == m_tLastStamp) return;
  m_tLastStamp = tNow;
  pText->insert(0, "\n" + strStamp + "\n");
}

// ---------------------------------------------------------------------------
// Free functions

std::string FormatLocalTime(const char* pszFormat, int64_t tTime) {
  const std::time_t t = static_cast<std::time_t>(tTime);
  std::tm tmLocal{};
  if (localtime_r(&t, &tmLocal) == nullptr) return std::string();
  char buffer[128];
  const size_t n = std::strftime(buffer, sizeof(buffer), pszFormat, &tmLocal);
  return std::string(buffer, n);
}

std::string LocalDateBefore(int64_t tTime, int nDaysBack) {
  const std::time_t t = static_cast<std::time_t>(tTime);
  std::tm tmLocal{};
  if (localtime_r(&t, &tmLocal) == nullptr) return std::string();
  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year(tmLocal.tm_year + 1900),
                                    chrono::month(static_cast<unsigned>(tmLocal.tm_mon + 1)),
                                    chrono::day(static_cast<unsigned>(tmLocal.tm_mday))};
  const chrono::year_month_day before{chrono::sys_days(date) - chrono::days(nDaysBack)};
  return FormatString("%.4d-%.2u-%.2u", static_cast<int>(before.year()),
                      static_cast<unsigned>(before.month()), static_cast<unsigned>(before.day()));
}

std::string LocalTimeWithMillis() {
  const auto now = LogNow();
  const auto since = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const int nMillis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tmLocal{};
  if (localtime_r(&t, &tmLocal) == nullptr) tmLocal = std::tm{};
  return FormatString("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", tmLocal.tm_year + 1900,
                      tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min,
                      tmLocal.tm_sec, nMillis);
}

void AddTimePrefix(std::string* pText) {
  pText->insert(0, LocalTimeWithMillis() + "  ");
}

std::string HexDump(const void* pData, size_t nCount) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
  std::string strOut;
  strOut.reserve(nCount * 3);
  for (size_t i = 0; i < nCount; ++i) {
    strOut.push_back(kDigits[pBytes[i] >> 4]);
    strOut.push_back(kDigits[pBytes[i] & 0x0F]);
    strOut.push_back(' ');
  }
  return strOut;
}
