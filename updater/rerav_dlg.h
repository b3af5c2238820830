// The updater's hidden main dialog: in checker mode it checks for an update
// at the configured interval, downloads it and hands it to a temporary copy
// of the program; in apply mode (exactly two arguments) that copy unpacks the
// package over the installation and starts the main program again.
//
// Installed layout: the application folder holds the main program; its
// "source" folder holds the updater, its settings file and the 7-Zip tool
// ("7z" and "7z.so"). Everything runs on the thread that created the dialog;
// the fetch, the download and the waits block its message loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_loop.h"

class CReravSettings;
struct CUpdateOffer;

class CReravDlg {
 public:
  // `args` are the program's arguments after the program itself (ANSI).
  // Uses CReravSettings::GetInstance() for the settings.
  explicit CReravDlg(std::vector<std::string> args);
  ~CReravDlg();
  CReravDlg(const CReravDlg&) = delete;
  CReravDlg& operator=(const CReravDlg&) = delete;

  // Makes the (never shown) window on the calling thread. Always succeeds.
  bool Create();

  // Chooses the mode from the arguments and starts it; every path that ends
  // the program posts the quit message.
  void OnInitDialog();
  void OnTimer(platform::UINT_PTR nIDEvent);
  void OnDestroy();

  // One check, download and hand-over. An offer that update_offer.h's checks
  // refuse ends the cycle before anything is stopped, its package removed.
  void RunUpdateCycle();

  // Fetches the update description. True when it offers a version that sorts
  // after `strCurVersion` byte by byte; *strNewVersion and *strDownloadUrl get
  // the "version" and "src" values (empty when missing or not fetched), and
  // *pOffer (may be null) the whole offer with its "sha256" and "sig".
  bool CheckUpdate(const std::string& strCurVersion, std::string* strNewVersion,
                   std::string* strDownloadUrl, CUpdateOffer* pOffer = nullptr);

  // Downloads `strUrl` into the updater's folder under the part of the URL
  // after its last "/"; *strLocalPath gets that path. True only when the whole
  // package was stored; on failure an earlier file of that name is as it was.
  bool DownloadUpdate(const std::string& strUrl, std::string* strLocalPath);

  // True when "7z" and "7z.so" exist in the updater's folder.
  bool HasComponents();

  // Kills the main program by image name and waits for the proxy to end,
  // killing it by force from the 11th check on. True when the first kill
  // could be issued.
  bool ShutDownMainProcess();

  // Checks `strUpdateFile` against the offer kept beside it and the key in
  // the installation's "source" folder (update_offer.h); a package that fails
  // is not unpacked. Otherwise unpacks it into `strAppPath` (ending in "/").
  // Either way removes the command file, the package and its kept offer,
  // shows the finish message when the package was unpacked, and starts the
  // main program. Returns whether it started.
  bool DoUpdate(const std::string& strUpdateFile, const std::string& strAppPath);

  // The text of the command file that unpacks `strUpdateFile` into
  // `strAppPath` with the 7-Zip tool in its "source" folder (ANSI).
  static std::string DecompressCommand(const std::string& strUpdateFile,
                                       const std::string& strAppPath);

  // What ShutDownMainProcess waits with between two checks (milliseconds);
  // tests replace it so that they need not wait.
  std::function<void(unsigned)> m_fnSleep;
  // The updater's own program file and folder (ending in "/").
  std::string m_strModulePath;
  std::string m_strModuleDir;

 private:
  bool StartMainProgram(const std::string& strAppPath);

  std::vector<std::string> m_vecArgs;
  CReravSettings* m_pSettings;
  std::unique_ptr<platform::Window> m_pWnd;
};
