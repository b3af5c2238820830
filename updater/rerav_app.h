// The updater program: settings, the hidden dialog and its message loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

class CReravDlg;

class CReravApp {
 public:
  CReravApp();
  ~CReravApp();

  // The whole program for `argv` (UTF-8, as the system passes it): answers
  // --help and --version, otherwise runs InitInstance, the message loop and
  // ExitInstance. Returns the exit status.
  int Run(int argc, char** argv);

  // Settings paths, profile file, Load and Save, then the dialog. `args` are
  // the arguments after the program (ANSI).
  bool InitInstance(const std::vector<std::string>& args);
  int ExitInstance();

 private:
  std::unique_ptr<CReravDlg> m_pMainWnd;
};
