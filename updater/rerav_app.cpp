/*
 * Entry logic of the updater. Run decides by the arguments: help or version text, the key-making
 * and offer-signing tools, or an early exit when the installation folder isn't writable. Otherwise
 * it runs InitInstance, the platform message loop and ExitInstance, in that order. InitInstance
 * prepares the settings singleton and creates the hidden dialog, whose OnInitDialog starts the
 * actual work. ExitInstance releases the dialog before the settings it points to.
 */
#include "updater/rerav_app.h"

#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/main_loop.h"
#include "support/file_util.h"
#include "support/text_convert.h"
#include "updater/rerav_dlg.h"
#include "updater/rerav_release.h"
#include "updater/rerav_settings.h"

namespace {

// The version that --version prints.
const char kVersion[] = "1.0.0";

const char kUsage[] =
    "Usage: rerav\n"
    "       rerav PACKAGE APPDIR\n"
    "       rerav --make-key DIR\n"
    "       rerav --sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE\n"
    "\n"
    "Without arguments, checks the update server named in the settings file\n"
    "beside the program (section Option: UpdateUrl, AppVersion, CheckInterval,\n"
    "UpdateFinishMsg), once or every CheckInterval milliseconds; when a newer\n"
    "version is offered, downloads it, stops the product and hands the package\n"
    "to a temporary copy of itself.\n"
    "With PACKAGE and APPDIR, unpacks the 7-Zip package PACKAGE into the\n"
    "application folder APPDIR and starts the product's main program again.\n"
    "Trace lines go to standard error.\n"
    "Unpacking needs 7-Zip beside this program, in the installation's source/\n"
    "folder: 7z and 7z.so (Debian's p7zip-full installs them as\n"
    "/usr/lib/p7zip/7z and /usr/lib/p7zip/7z.so).\n"
    "The product's update key goes beside it too, as source/update-key.pem (an\n"
    "Ed25519 public key, made by --make-key): with it, only offers that carry\n"
    "the package's sha256 and a sig by that key are installed; without it a\n"
    "sha256 in the offer is still checked.\n"
    "An installation whose folder this program can't write to (a system\n"
    "package) is updated by the system's package manager: rerav then says so\n"
    "and ends at once (exit 0).\n"
    "\n"
    "  --make-key DIR    write a new key pair into DIR: update-key.private.pem\n"
    "                    (mode 0600, keep it secret) and update-key.pem\n"
    "  --sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE\n"
    "                    print the description lines version, src, sha256 and\n"
    "                    sig that offer PACKAGE, served at SRC, as VERSION\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n";

}  // namespace

CReravApp::CReravApp() = default;
CReravApp::~CReravApp() = default;

int CReravApp::Run(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("rerav %s\n", kVersion);
    return 0;
  }
  // Both tools receive every argument after the flag. Their output and errors are collected in
  // strings, printed after the command returns, and the command's status becomes the exit code.
  if (argc >= 2 && (std::strcmp(argv[1], "--make-key") == 0 ||
                    std::strcmp(argv[1], "--sign-offer") == 0)) {
    const std::vector<std::string> toolArgs(argv + 2, argv + argc);
    std::string out, err;
    const int status = std::strcmp(argv[1], "--make-key") == 0
                           ? MakeKeyCommand(toolArgs, &out, &err)
                           : SignOfferCommand(toolArgs, &out, &err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
  }
  // An installation that this program can't write to belongs to the
  // system's package manager, which updates it: downloading a package that
  // can't be unpacked, or stopping the product for it, helps no one.
  if (argc == 1 && !platform::IsWritableFolder(GetModuleDir())) {
    std::puts("rerav: this installation is updated by the system's package manager; nothing to do");
    return 0;
  }
  std::vector<std::string> args;
  // The arguments arrive as UTF-8 and are converted to the ANSI form that the dialog's paths use.
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToAnsi(argv[i]));
  int code = 0;
  // When InitInstance fails, no loop runs and the exit code stays 0. ExitInstance still runs to
  // release the dialog and the settings.
  if (InitInstance(args)) code = platform::RunMessageLoop();
  ExitInstance();
  return code;
}

bool CReravApp::InitInstance(const std::vector<std::string>& args) {
  CReravSettings* settings = CReravSettings::GetInstance();
  // Paths derived from the program's location must be set before the profile file is chosen and
  // Load reads it.
  settings->InitPaths(GetModulePath());
  platform::SetProfileFile(settings->m_strWorkIniFile);
  settings->Load();
  // Save runs right after Load, writing the loaded values back to the work file.
  settings->Save();
  m_pMainWnd = std::make_unique<CReravDlg>(args);
  if (!m_pMainWnd->Create()) return false;
  // OnInitDialog may post the quit message itself, for example after one update cycle, so the
  // message loop then ends at once.
  m_pMainWnd->OnInitDialog();
  return true;
}

int CReravApp::ExitInstance() {
  // The dialog goes before the singleton because it keeps a pointer to the settings. The profile
  // file is then cleared.
  m_pMainWnd.reset();
  platform::SetProfileFile("");
  CReravSettings::DestroyInstance();
  return 0;
}
