#include "updater/rerav_dlg.h"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/http_fetch.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "support/file_util.h"
#include "support/process_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"
#include "support/url_get.h"
#include "updater/key_value_text.h"
#include "updater/rerav_settings.h"
#include "updater/update_offer.h"

namespace {

constexpr platform::UINT_PTR kCheckTimer = 0;
// A proxy still running after this many checks (one a second) is killed.
constexpr int kProxyGraceChecks = 10;
constexpr unsigned kProxyCheckPeriodMs = 1000;
constexpr unsigned kMessageBoxFinishStyle = 0x40040;  // information icon, topmost, OK
constexpr unsigned kMessageBoxOkOnly = 0x0;

// The results URLDownloadToFile reports, as the trace line shows them.
constexpr int kResultOk = 0;
constexpr int kResultCannotConnect = static_cast<int>(0x800C0004u);
constexpr int kResultDownloadFailure = static_cast<int>(0x800C0008u);
constexpr int kResultInvalidArg = static_cast<int>(0x80070057u);

std::string MissingComponentsText() {
  return Utf8ToAnsi("更新程序所需组件丢失！");
}

// The command file is read by /bin/sh, where a double-quoted word still
// expands "$", "`" and "\"; a name carrying one of them (the package name
// comes from the update server) would run as a command. Control bytes could
// end the line. Such paths are refused rather than escaped, so the command
// line keeps its fixed form.
bool IsQuotableForShell(const std::string& utf8) {
  for (const char c : utf8) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '$' || c == '`' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

CReravDlg::CReravDlg(std::vector<std::string> args)
    : m_fnSleep([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      m_strModulePath(GetModulePath()),
      m_strModuleDir(GetModuleDir()),
      m_vecArgs(std::move(args)),
      m_pSettings(CReravSettings::GetInstance()) {}

CReravDlg::~CReravDlg() {
  if (m_pWnd) m_pWnd->Destroy();
}

bool CReravDlg::Create() {
  m_pWnd = std::make_unique<platform::Window>(
      [this](platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) -> platform::LRESULT {
        if (msg == platform::WM_TIMER) OnTimer(wParam);
        if (msg == platform::WM_DESTROY) OnDestroy();
        return 0;
      });
  return true;
}

void CReravDlg::OnInitDialog() {
  if (m_vecArgs.size() == 2) {
    DoUpdate(m_vecArgs[0], m_vecArgs[1] + "/");
    platform::PostQuitMessage(0);
    return;
  }
  if (!HasComponents()) {
    platform::ShowMessageBox(MissingComponentsText(), "Rerav",
                             platform::kMessageBoxIconExclamation | kMessageBoxOkOnly);
    platform::PostQuitMessage(0);
    return;
  }
  if (m_pSettings->m_nCheckInterval != 0) {
    platform::SetTimer(m_pWnd.get(), kCheckTimer,
                       static_cast<platform::UINT>(m_pSettings->m_nCheckInterval));
    return;
  }
  RunUpdateCycle();
  platform::PostQuitMessage(0);
}

void CReravDlg::OnTimer(platform::UINT_PTR nIDEvent) {
  if (nIDEvent != kCheckTimer) return;
  // Stopped while the cycle runs, so the period counts from the end of one
  // cycle and cycles never overlap.
  platform::KillTimer(m_pWnd.get(), kCheckTimer);
  RunUpdateCycle();
  platform::SetTimer(m_pWnd.get(), kCheckTimer,
                     static_cast<platform::UINT>(m_pSettings->m_nCheckInterval));
}

void CReravDlg::OnDestroy() {
  if (m_pWnd) platform::KillTimer(m_pWnd.get(), kCheckTimer);
}

void CReravDlg::RunUpdateCycle() {
  const CReravSettings& settings = *m_pSettings;
  DebugTrace("CReravDlg::OnTimer() - CheckUpdate : %s", settings.m_strUpdateUrl.c_str());
  std::string strNewVersion;
  std::string strDownloadUrl;
  CUpdateOffer offer;
  const bool bUpdate =
      CheckUpdate(settings.m_strAppVersion, &strNewVersion, &strDownloadUrl, &offer);
  DebugTrace("CReravDlg::OnTimer() - CheckUpdate return %d NewVersion=%s, DownloadUrl=%s",
             bUpdate ? 1 : 0, strNewVersion.c_str(), strDownloadUrl.c_str());
  if (!bUpdate) return;

  DebugTrace("CReravDlg::OnTimer() - start update %s -> %s", settings.m_strAppVersion.c_str(),
             strNewVersion.c_str());
  // The key is read afresh each cycle. An offer it does not vouch for is not
  // even fetched: its "src" would choose a file name in our own folder.
  const CUpdateKey key = CUpdateKey::Load(m_strModuleDir);
  const EOfferCheck signature = CheckOfferSignature(offer, key);
  if (signature != EOC_ACCEPTED) {
    DebugTrace("CReravDlg::OnTimer() - update refused: %s", OfferCheckText(signature));
    return;
  }
  std::string strUpdateFile;
  if (!DownloadUpdate(strDownloadUrl, &strUpdateFile)) return;
  // Everything is checked before anything is stopped; a refused package is
  // removed and the next cycle tries again. The accepted offer goes beside
  // the package, where the copy that unpacks it checks it once more.
  EOfferCheck hash = CheckPackageHash(offer, key, strUpdateFile);
  if (hash == EOC_ACCEPTED &&
      !WriteStringToFile(strUpdateFile + kOfferFileSuffix, offer.Text(), "wb")) {
    DebugTrace("CReravDlg::OnTimer() - can't keep the offer beside %s", strUpdateFile.c_str());
    hash = EOC_NO_OFFER;
  }
  if (hash != EOC_ACCEPTED) {
    DebugTrace("CReravDlg::OnTimer() - update refused: %s", OfferCheckText(hash));
    platform::RemoveFile(strUpdateFile + kOfferFileSuffix);
    platform::RemoveFile(strUpdateFile);
    return;
  }

  const std::string strCopy = GetTempFilePath("om_");
  if (strCopy.empty() || !platform::CopyFile(m_strModulePath, strCopy)) return;

  if (!HasComponents()) {
    platform::ShowMessageBox(MissingComponentsText(), "Rerav",
                             platform::kMessageBoxIconExclamation | kMessageBoxOkOnly);
    platform::PostQuitMessage(0);
    return;
  }

  ShutDownMainProcess();

  std::string strAppDir = m_strModuleDir;
  if (!strAppDir.empty() && strAppDir.back() == '/') strAppDir.pop_back();
  const size_t slash = strAppDir.rfind('/');
  if (slash != std::string::npos) strAppDir.resize(slash);

  const std::string arguments = "\"" + strUpdateFile + "\" \"" + strAppDir + "\"";
  if (!RunProcess("\"" + strCopy + "\"", arguments, "", SW_SHOW, "")) {
    // The product is already stopped: without the copy nobody would start it
    // again, so it is started here with the installation unchanged.
    DebugTrace("CReravDlg::OnTimer() - can't start %s, restarting %s", strCopy.c_str(),
               settings.m_strMainExeName.c_str());
    StartMainProgram(strAppDir + "/");
  }
  platform::PostQuitMessage(0);
}

bool CReravDlg::CheckUpdate(const std::string& strCurVersion, std::string* strNewVersion,
                            std::string* strDownloadUrl, CUpdateOffer* pOffer) {
  strNewVersion->clear();
  strDownloadUrl->clear();
  if (pOffer != nullptr) *pOffer = CUpdateOffer();
  std::string text;
  if (!UrlGet(m_pSettings->m_strUpdateUrl, &text,
              INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_ASCII)) {
    return false;
  }
  CKeyValueText description;
  description.Parse(text);
  const CUpdateOffer offer = CUpdateOffer::FromDescription(description);
  *strNewVersion = offer.m_strVersion;
  *strDownloadUrl = offer.m_strSrc;
  if (pOffer != nullptr) *pOffer = offer;
  // Plain byte order, not numeric: "1.0.9" is newer than "1.0.10".
  return *strNewVersion > strCurVersion;
}

bool CReravDlg::DownloadUpdate(const std::string& strUrl, std::string* strLocalPath) {
  DebugTrace("CReravDlg::DownloadUpdate() - URLDownloadToFile(%s) ...", strUrl.c_str());
  const size_t slash = strUrl.rfind('/');
  const std::string name = slash == std::string::npos ? std::string() : strUrl.substr(slash + 1);
  *strLocalPath = m_strModuleDir + name;

  int result = kResultOk;
  if (!IsQuotableForShell(AnsiToUtf8(*strLocalPath))) {
    result = kResultInvalidArg;
  } else {
    long status = 0;
    if (!platform::DownloadToFile(strUrl, AnsiToUtf8(*strLocalPath), &status)) {
      result = status == 0 ? kResultCannotConnect : kResultDownloadFailure;
    }
  }
  DebugTrace("CReravDlg::DownloadUpdate() - URLDownloadToFile(%s) return %d", strUrl.c_str(),
             result);
  return result == kResultOk;
}

bool CReravDlg::HasComponents() {
  return FileExists(m_strModuleDir + "7z") && FileExists(m_strModuleDir + "7z.so");
}

bool CReravDlg::ShutDownMainProcess() {
  // The kill is a signal sent from here rather than a program started, so
  // issuing it can't fail; finding nothing to kill is harmless.
  platform::KillProcessesByImageName(m_pSettings->m_strMainExeName);
  int nChecks = 0;
  for (;;) {
    const int pid = FindProcessByName(m_pSettings->m_strProxyExeName, /*partial=*/false);
    if (pid == 0) break;
    DebugTrace("CReravDlg::ShutDownMainProcess() - Tarnwick Proc-id=%d", pid);
    if (++nChecks > kProxyGraceChecks) {
      platform::KillProcessesByImageName(m_pSettings->m_strProxyExeName);
    }
    m_fnSleep(kProxyCheckPeriodMs);
  }
  return true;
}

std::string CReravDlg::DecompressCommand(const std::string& strUpdateFile,
                                         const std::string& strAppPath) {
  return FormatString("\"%s\" x -o\"%s\" -y \"%s\"", (strAppPath + "source/7z").c_str(),
                      strAppPath.c_str(), strUpdateFile.c_str());
}

bool CReravDlg::DoUpdate(const std::string& strUpdateFile, const std::string& strAppPath) {
  DebugTrace("CReravDlg::DoUpdate() - strUpdateFile=%s, strAppPath=%s", strUpdateFile.c_str(),
             strAppPath.c_str());
  // The command file goes beside the package: that folder took the download
  // (or was named by whoever started us), while the current folder is only
  // inherited and may well be read-only.
  std::string strCmdDir = GetDirOfPath(strUpdateFile);
  if (strCmdDir.empty()) strCmdDir = "./";
  const std::string strCmdFile = strCmdDir + "decompress.cmd";
  // The shell reads the file, and the shell and 7-Zip see file names as the
  // system stores them.
  const std::string command = AnsiToUtf8(DecompressCommand(strUpdateFile, strAppPath));

  // The key of the installation being updated, not of wherever this copy
  // runs from: the temporary folder is no place to trust a key file in.
  const EOfferCheck check = CheckKeptOffer(strUpdateFile, CUpdateKey::Load(strAppPath + "source/"));

  bool bUnpacked = false;
  if (check != EOC_ACCEPTED) {
    DebugTrace("CReravDlg::DoUpdate() - update refused: %s", OfferCheckText(check));
  } else if (!IsQuotableForShell(AnsiToUtf8(strUpdateFile)) ||
      !IsQuotableForShell(AnsiToUtf8(strAppPath))) {
    DebugTrace("CReravDlg::DoUpdate() - unsafe path, not unpacked");
  } else if (!WriteStringToFile(strCmdFile, command, "w")) {
    DebugTrace("CReravDlg::DoUpdate() - can't write %s", strCmdFile.c_str());
  } else {
    const int pid = platform::StartProcess("\"" + strCmdFile + "\"", platform::StartOptions());
    int exitCode = -1;
    if (pid < 0) {
      DebugTrace("CReravDlg::DoUpdate() - can't run %s", strCmdFile.c_str());
    } else if (platform::WaitProcess(pid, platform::kInfinite, nullptr, &exitCode) !=
                   platform::WaitResult::kExited ||
               exitCode != 0) {
      DebugTrace("CReravDlg::DoUpdate() - %s failed with %d", strCmdFile.c_str(), exitCode);
    } else {
      bUnpacked = true;
    }
  }
  platform::RemoveFile(strCmdFile);
  platform::RemoveFile(strUpdateFile + kOfferFileSuffix);
  platform::RemoveFile(strUpdateFile);

  // Announcing success after a failed unpack would tell the user a lie; the
  // main program is started again either way.
  if (bUnpacked && !m_pSettings->m_strUpdateFinishMsg.empty()) {
    platform::ShowMessageBox(m_pSettings->m_strUpdateFinishMsg, "Ombrel", kMessageBoxFinishStyle);
  }
  return StartMainProgram(strAppPath);
}

bool CReravDlg::StartMainProgram(const std::string& strAppPath) {
  return RunProcess(
      FormatString("\"%s%s\"", strAppPath.c_str(), m_pSettings->m_strMainExeName.c_str()), "", "",
      SW_SHOW, "");
}
