/*
 * The proxy program's command line. TarnwickMain checks the restore-guard call first, then matches
 * argv[1] (and, after --system, argv[2]) against each option and hands the work to one helper.
 * With no argument, or --system alone, it runs CTarnwickApp and returns its exit status. GetPort
 * and Control find the user's own proxy by asking the main window's local socket for its port;
 * ServicePort and Check load a CProxyConfig of their own into a temporary working copy and remove
 * it again. A helper's failure gives status 1, and an argument that can't be used gives 2 with the
 * usage text on standard error.
 */
#include "app/tarnwick_cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ca_trust.h"
#include "app/control_reply.h"
#include "app/decision_report.h"
#include "app/desktop_proxy_registration.h"
#include "app/protect.h"
#include "app/tarnwick_app.h"
#include "app/tarnwick_dlg.h"
#include "config/install_layout.h"
#include "config/proxy_config.h"
#include "platform/account.h"
#include "platform/allocator.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/xdg.h"
#include "proxy/control_command.h"
#include "proxy/decision_log.h"
#include "support/file_util.h"
#include "support/socket_util.h"
#include "support/text_convert.h"
#include "tls/interceptor.h"

#ifndef OMBREL_VERSION
// Printed by --version when the build defines no version of its own.
#define OMBREL_VERSION "0.0.0"
#endif

namespace {

// Goes to standard output on --help and to standard error after an unknown argument or control
// word, so it should name every form that TarnwickMain accepts below.
constexpr char kUsage[] =
    "Usage: tarnwick [--get-port | --control WORD [URL] | --check | --export-ca |\n"
    "                --trust-ca | --untrust-ca | --help | --version]\n"
    "       tarnwick --system [--control WORD [URL] | --check]\n"
    "       tarnwick --protect [ACCOUNT...] | --unprotect ACCOUNT... | --unprotect --all\n"
    "       tarnwick [--system] --report [--days N] [--account NAME] [--json]\n"
    "\n"
    "Without an argument, runs the filtering HTTP proxy on 127.0.0.1 with a port\n"
    "that the system chooses and makes it the desktop's HTTP proxy until the\n"
    "program that started it ends. One runs per user: a second says where the\n"
    "first listens and ends (exit 3). The configuration is the ini file beside\n"
    "the program; installed from the package, it is the user's own\n"
    "$XDG_CONFIG_HOME/ombrel/tarnwick.ini (~/.config/ombrel/), which the first\n"
    "start copies from /usr/share/ombrel/ (exit 4 when it can't).\n"
    "See tarnwick(1) and tarnwick.ini(5).\n"
    "\n"
    "  --get-port  print the port of the running proxy (exit 1 when none answers)\n"
    "  --control WORD [URL]\n"
    "              send a control command to the running proxy and print its reply:\n"
    "              ping, pause, resume, update, quit, set_allow_visit_danger,\n"
    "              set_not_allow_visit_danger, or tmp_white with the URL whose host\n"
    "              is let through (exit 1 when refused or when no proxy runs)\n"
    "  --check     read the configuration as a start would, without starting or\n"
    "              changing anything, and print each list with its files and entry\n"
    "              count, the block and danger pages, [Https] and [Limits], then\n"
    "              every problem found (exit 1 when there is one)\n"
    "  --export-ca print the certificate of this installation's own CA in PEM,\n"
    "              making the CA first when there is none; browsers that trust it\n"
    "              show the block page for https:// sites ([Https] Intercept=1)\n"
    "  --trust-ca  add that CA, made first when there is none, to this user's\n"
    "              certificate stores of Chromium and of every Firefox profile\n"
    "              (NSS databases, through certutil from libnss3-tools), trusted\n"
    "              to identify web sites; one line per store (exit 1 when one\n"
    "              could not be changed)\n"
    "  --untrust-ca\n"
    "              take it out of them again\n"
    "  --system    run as the machine's service (the unit ombrel-filter.service,\n"
    "              as the account ombrel): one proxy for every account, reading\n"
    "              /etc/ombrel/tarnwick.ini and keeping its CA, logs and dumps in\n"
    "              /var/lib/ombrel/, listening on 127.0.0.1 and ::1 at [Service]\n"
    "              Port (3130); the accounts of [Protect] Accounts are filtered,\n"
    "              every other one is relayed as it asks. SIGHUP reloads the\n"
    "              lists, SIGTERM ends it. Exit 5 when the port is in use, 6 when\n"
    "              the ini file or a file it names can't be read at start.\n"
    "              Followed by --control or --check, these talk to the service or\n"
    "              read its configuration; --control run by root reaches the\n"
    "              service too when root runs no proxy of its own\n"
    "  --protect ACCOUNT...\n"
    "              (root) make the system service the only way to the web for\n"
    "              these accounts (user names or uids): they are added to\n"
    "              [Protect] Accounts and the running service reads them; their\n"
    "              own connections to the web (TCP 80, 443, 8080, 8443, UDP 443;\n"
    "              with [Protect] Strict=1 all but loopback and DNS) are refused\n"
    "              by the nftables table inet ombrel, loaded at boot by\n"
    "              ombrel-protect.service; GNOME's, KDE's, Firefox's and\n"
    "              Chromium's proxy settings are locked to the service for every\n"
    "              account; the service's CA is trusted machine-wide. Without an\n"
    "              account, lists the protected ones\n"
    "  --unprotect ACCOUNT... | --all\n"
    "              (root) take these accounts (or all) out again; after the last\n"
    "              one every rule is gone and every file is back as it was\n"
    "  --report    sum up the decision log ([Log] Decisions): per account and local\n"
    "              day, the refused requests by verdict and the 20 hosts refused\n"
    "              most. Run by root (or after --system) it reads the service's log\n"
    "              in /var/lib/ombrel/log/, else this user's proxy's in\n"
    "              $XDG_STATE_HOME/ombrel/log/ (exit 1 when it can't be read)\n"
    "  --days N    with --report: the last N days, today included (default 7)\n"
    "  --account NAME\n"
    "              with --report: that account only, as the log names it (its\n"
    "              user name, or its uid when it has none)\n"
    "  --json      with --report: the same as one JSON document, for scripts\n"
    "  --help      print this text\n"
    "  --version   print the version\n";

int GetPort() {
  intptr_t port = 0;
  // Five seconds for the running proxy's main window to answer; no socket or no answer in that
  // time gives 1 and prints nothing.
  if (!platform::SendLocalMessage(MainWindowSocketPath(), WM_PROXY_GET_PORT, &port, 5000)) {
    return 1;
  }
  // A proxy whose server never bound answers 0, which is printed with status 0. The cast matches
  // %lld whatever width intptr_t has.
  std::printf("%lld\n", static_cast<long long>(port));
  return 0;
}

// The system service's port: [Service] Port of its ini file, the default
// when the file can't be read (a protected account may not be let read it).
uint16_t ServicePort() {
  // A CProxyConfig of its own rather than the program's instance, so a running program's
  // configuration is not touched.
  CProxyConfig config;
  config.m_strIniFile = FindSystemLayout(GetModulePath()).m_strIniFile;
  config.m_strWorkIniFile = GetTempFilePath("tnw");
  std::vector<std::string> problems;
  // The problems are dropped: an unreadable file leaves m_nServicePort at its default.
  config.Load(&problems);
  // Load wrote the working copy; it is this call's alone and goes at once.
  platform::RemoveFile(config.m_strWorkIniFile);
  return config.m_nServicePort;
}

// Sends the command through the running proxy as the product's programs do
// (a request for the control name), prints the reply's body and tells
// whether it was carried out: anything but a 403 is (some commands answer
// nothing at all), once the proxy has ended the connection; no end in time
// is a failure.
// With `service`, the system service's fixed port is reached; without it the
// user's own proxy, found through its local socket, and for root, who runs
// none as a rule, the service when no own proxy answers.
int Control(const std::string& word, const char* url, bool service) {
  // Unknown words end the command before any proxy is asked.
  const CControlCommand* command = FindControlWord(word);
  if (command == nullptr) {
    std::fprintf(stderr, "tarnwick: unknown control command %s\n%s", word.c_str(), kUsage);
    return 2;
  }
  intptr_t port = 0;
  // The service's port is used with --system, or when root's own proxy gives no usable port.
  // Example: root running no proxy of its own has no socket to answer, so the port becomes
  // ServicePort(), such as 3130. Any other user whose proxy doesn't answer keeps the port as it
  // stood and is stopped by the range check below.
  if (service ||
      ((!platform::SendLocalMessage(MainWindowSocketPath(), WM_PROXY_GET_PORT, &port, 5000) ||
        port <= 0 || port > 65535) &&
       platform::EffectiveUid() == 0)) {
    port = ServicePort();
  }
  if (port <= 0 || port > 65535) {
    std::fputs("tarnwick: no proxy is running\n", stderr);
    return 1;
  }
  std::string reply;
  // Only kAnswered goes on to print the reply; the other two outcomes end with 1 and print no
  // body.
  switch (SendControlCommand(word, url, static_cast<uint16_t>(port), &reply)) {
    case ControlSend::kAnswered:
      break;
    case ControlSend::kNoProxy:
      std::fputs("tarnwick: the proxy does not answer\n", stderr);
      return 1;
    case ControlSend::kNoAnswer:
      std::fputs("tarnwick: no answer from the proxy in time\n", stderr);
      return 1;
  }
  const std::string text = ControlReplyText(reply);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A refusal still prints its body, and then gives 1. An empty reply gives 0, since some commands
  // answer nothing; compare on a reply shorter than the 13 characters is simply unequal.
  if (reply.compare(0, 13, "HTTP/1.1 403 ") == 0) return 1;
  return 0;
}

// One line of --check's report, ANSI in memory, UTF-8 on the terminal.
void PrintCheckLine(const std::string& line) {
  // The configuration's text is ANSI in memory, so each line is converted on its own before it is
  // written.
  const std::string text = AnsiToUtf8(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The lists of the report, in the order the ini file has their keys.
struct CheckList {
  const char* name;
  // Pointers to members let one loop over kCheckLists print every list from the snapshot and its
  // two file names from the configuration.
  CFilterList CFilterLists::*list;
  std::string CProxyConfig::*file;       // in [Option]
  std::string CProxyConfig::*extraFile;  // in [Extra]
};

// The report prints the lists in the order of these rows.
const CheckList kCheckLists[] = {
    {"white hosts", &CFilterLists::m_setWhiteHost, &CProxyConfig::m_strWhiteHostFile,
     &CProxyConfig::m_strExtraWhiteHostFile},
    {"black hosts", &CFilterLists::m_setBlackHost, &CProxyConfig::m_strBlackHostFile,
     &CProxyConfig::m_strExtraBlackHostFile},
    {"black URLs", &CFilterLists::m_setBlackUrl, &CProxyConfig::m_strBlackUrlFile,
     &CProxyConfig::m_strExtraBlackUrlFile},
    {"danger hosts", &CFilterLists::m_setDangerHost, &CProxyConfig::m_strDangerHostFile,
     &CProxyConfig::m_strExtraDangerHostFile},
    {"danger URLs", &CFilterLists::m_setDangerUrl, &CProxyConfig::m_strDangerUrlFile,
     &CProxyConfig::m_strExtraDangerUrlFile},
    {"danger image URLs", &CFilterLists::m_setDangerImgUrl, &CProxyConfig::m_strDangerImgUrlFile,
     &CProxyConfig::m_strExtraDangerImgUrlFile},
};

// A list of the report: its entries as a request meets them, and the files
// they came from, as the ini file names them.
void PrintCheckList(const char* name, const CFilterList& list, const std::string& file,
                    const std::string& extraFile) {
  std::string from;
  // The two names join as " from A and B". Example: "white.txt" with an empty extra file gives "
  // from white.txt"; with both empty, from stays empty and the line ends in "(no file)".
  for (const std::string* path : {&file, &extraFile}) {
    if (path->empty()) continue;
    from += (from.empty() ? " from " : " and ") + *path;
  }
  // Exactly one entry takes the singular "entry".
  PrintCheckLine(std::string(name) + ": " + std::to_string(list.size()) +
                 (list.size() == 1 ? " entry" : " entries") + (from.empty() ? " (no file)" : from));
}

void PrintCheckFile(const char* name, const std::string& file, const std::string& bytes) {
  // The size is that of the bytes loaded into the lists, not of the file on disk.
  PrintCheckLine(std::string(name) + ": " +
                 (file.empty() ? std::string("(no file)")
                               : file + ", " + std::to_string(bytes.size()) + " bytes"));
}

// Reads the configuration as a start does, through the same ini file and
// the same loading, but starts, registers and locks nothing, and writes no
// file but the working copy, which it removes again. The problems are the
// ones a start traces.
int Check(bool service) {
  CProxyConfig config;
  CInstallLayout layout;
  // The service's paths are set here directly; unlike InitConfigPaths, this does not make the
  // working copy the profile file.
  if (service) {
    layout = FindSystemLayout(GetModulePath());
    config.m_strIniFile = layout.m_strIniFile;
    config.m_strWorkIniFile = GetTempFilePath("tnw");
    config.m_lists.m_bSystemMode = true;
  } else if (!CTarnwickApp::InitConfigPaths(config.m_strIniFile, config.m_strWorkIniFile,
                                            &layout)) {
    std::fputs("tarnwick: the program's own path can't be read\n", stderr);
    return 1;
  }
  // Before a user's first start there is nothing of theirs to read yet: the
  // defaults are what that start would copy, and so what is checked.
  std::string firstStart;
  // The defaults are read only for a packaged layout whose ini file is named but missing and whose
  // defaults folder is known; a portable layout always reads its own file. The report's first line
  // then names the defaults and, in brackets, the file they would be copied to.
  if (!layout.m_bPortable && !config.m_strIniFile.empty() && !FileExists(config.m_strIniFile) &&
      !layout.m_strDefaultsDir.empty()) {
    firstStart = " (the defaults: the first start copies them to " + config.m_strIniFile + ")";
    config.m_strIniFile = layout.m_strDefaultsDir + kUserIniName;
  }
  std::vector<std::string> problems;
  config.Load(&problems);
  // Removed whenever a working path was set, whatever Load found.
  if (!config.m_strWorkIniFile.empty()) platform::RemoveFile(config.m_strWorkIniFile);

  // The values below come from the snapshot that requests would meet, while the file names come
  // from config itself.
  const std::shared_ptr<const CFilterLists> lists = config.Snapshot();
  // An empty value prints as "(none)" instead of an empty field.
  const auto text = [](const CSharedText& value) {
    return value.empty() ? std::string("(none)") : value.str();
  };
  PrintCheckLine("ini file: " + config.m_strIniFile + firstStart);
  for (const CheckList& row : kCheckLists) {
    PrintCheckList(row.name, (*lists).*row.list, config.*row.file, config.*row.extraFile);
  }
  PrintCheckFile("danger image GIF", config.m_strDangerShowGifFile, lists->m_strDangerGif);
  PrintCheckFile("page script", config.m_strInjectJsFile, lists->m_strInjectJs);
  PrintCheckLine("pages folder: " +
                 (layout.m_strPagesDir.empty() ? "(none)" : layout.m_strPagesDir));
  PrintCheckLine("block page: " + text(lists->m_strRedirectUrl));
  PrintCheckLine("danger page: " + text(lists->m_strDangerRedirectUrl));
  PrintCheckLine("allow_visit_danger: " + text(lists->m_strAllowVisitDanger));
  PrintCheckLine(std::string("[Https] Enabled: ") + (lists->m_bHttpsEnabled ? "on" : "off") +
                 ", Intercept: " + (lists->m_bHttpsIntercept ? "on" : "off"));
  PrintCheckLine("[Limits] MaxConnections: " + std::to_string(lists->m_nMaxConnections));
  {
    // Indexed by the decision-log mode's value, so that mode's three values must keep this order.
    static const char* const kModes[] = {"off", "refused", "all"};
    // The folder follows the reader: the service's log folder with --system, else this user's.
    const std::string dir = service ? SystemDecisionLogDir() : DecisionLogDir();
    PrintCheckLine(std::string("[Log] Decisions: ") + kModes[lists->m_eDecisionLog] +
                   ", MaxSizeMB: " + std::to_string(config.m_nLogMaxSizeMB) +
                   ", KeepDays: " + std::to_string(config.m_nLogKeepDays) + ", in " +
                   (dir.empty() ? "(no folder)" : dir));
  }
  // Only the service has a port and protected accounts of its own to report.
  if (service) {
    std::string uids;
    // Joined with commas, for example uids 1001 and 1002 give "1001,1002". ConnectPorts is printed
    // as it is, even when empty.
    for (uint32_t uid : lists->m_vecProtectedUids) uids += (uids.empty() ? "" : ",") + std::to_string(uid);
    std::string ports;
    for (uint16_t port : lists->m_vecConnectPorts) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    PrintCheckLine("[Service] Port: " + std::to_string(config.m_nServicePort));
    PrintCheckLine("[Protect] Accounts (uids): " + (uids.empty() ? "(none)" : uids) +
                   ", ConnectPorts: " + ports);
  }
  for (const std::string& problem : problems) PrintCheckLine("problem: " + problem);
  if (problems.empty()) PrintCheckLine("no problem found");
  // Output that could not be written, for example to a closed pipe, gives 1 even when no problem
  // was found.
  if (std::fflush(stdout) != 0) return 1;
  return problems.empty() ? 0 : 1;
}

// Prints the CA certificate, made when missing; 1 with the reason when it
// can't be had.
int ExportCa() {
  // Empty when there is no folder for the CA, as the message below says.
  const std::string dir = platform::OmbrelCaDir();
  if (dir.empty()) {
    std::fputs("tarnwick: no folder for the CA: neither XDG_CONFIG_HOME nor HOME is set\n", stderr);
    return 1;
  }
  tls::CInterceptor interceptor;
  // Init loads the CA in that folder or makes one there; its reason comes from LastError.
  if (!interceptor.Init(dir)) {
    std::fprintf(stderr, "tarnwick: the CA in %s can't be loaded or made: %s\n", dir.c_str(),
                 interceptor.LastError().c_str());
    return 1;
  }
  const std::string pem = interceptor.CaCertificatePem();
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  // The certificate counts as exported only once it has been flushed to standard output.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int TarnwickMain(int argc, char** argv) {
  // Checked before anything else and only with exactly three arguments; atoi turns a non-numeric
  // argument into 0.
  if (argc == 3 && std::strcmp(argv[1], kRestoreGuardArgument) == 0) {
    return RunRestoreGuard(std::atoi(argv[2]));
  }
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("tarnwick %s\n", OMBREL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[1], "--get-port") == 0) return GetPort();
    // Options without their own arguments need argc == 2. With anything more they fall through and
    // end in the unknown-argument error below.
    if (std::strcmp(argv[1], "--export-ca") == 0 && argc == 2) return ExportCa();
    if (std::strcmp(argv[1], "--check") == 0 && argc == 2) return Check(/*service=*/false);
    if (std::strcmp(argv[1], "--trust-ca") == 0 && argc == 2) return RunCaTrust(/*bAdd=*/true);
    if (std::strcmp(argv[1], "--untrust-ca") == 0 && argc == 2) {
      return RunCaTrust(/*bAdd=*/false);
    }
    if (std::strcmp(argv[1], "--control") == 0 && argc >= 3 && argc <= 4) {
      return Control(argv[2], argc == 4 ? argv[3] : nullptr, /*service=*/false);
    }
    // Everything after --report goes to RunReport as its options (--days, --account, --json).
    if (std::strcmp(argv[1], "--report") == 0) {
      // Root reads the service's log, where the accounts it protects are;
      // anyone else their own proxy's.
      return RunReport(std::vector<std::string>(argv + 2, argv + argc),
                       platform::EffectiveUid() == 0 ? SystemDecisionLogDir() : DecisionLogDir());
    }
    if (std::strcmp(argv[1], "--protect") == 0 || std::strcmp(argv[1], "--unprotect") == 0) {
      const std::vector<std::string> accounts(argv + 2, argv + argc);
      // The third character tells the two apart: 'p' for --protect, 'u' for --unprotect. --protect
      // with no account goes to RunProtect anyway, to list the protected accounts; --unprotect
      // needs at least one.
      if (argv[1][2] == 'p') return RunProtect(accounts);
      if (accounts.empty()) {
        std::fprintf(stderr, "tarnwick: --unprotect needs the accounts to unprotect\n%s", kUsage);
        return 2;
      }
      return RunUnprotect(accounts);
    }
    // Only --check, --report and --control may follow --system. A bare --system falls through to
    // run the service.
    if (std::strcmp(argv[1], "--system") == 0 && argc > 2) {
      if (std::strcmp(argv[2], "--check") == 0 && argc == 3) return Check(/*service=*/true);
      if (std::strcmp(argv[2], "--report") == 0) {
        return RunReport(std::vector<std::string>(argv + 3, argv + argc), SystemDecisionLogDir());
      }
      if (std::strcmp(argv[2], "--control") == 0 && argc >= 4 && argc <= 5) {
        return Control(argv[3], argc == 5 ? argv[4] : nullptr, /*service=*/true);
      }
      std::fprintf(stderr, "tarnwick: unknown argument %s\n%s", argv[2], kUsage);
      return 2;
    }
    // Past this test, argc is 1, or argv[1] is --system with nothing after it.
    if (std::strcmp(argv[1], "--system") != 0) {
      std::fprintf(stderr, "tarnwick: unknown argument %s\n%s", argv[1], kUsage);
      return 2;
    }
  }
  // Before any thread starts, so that only the watcher thread takes them.
  platform::BlockTerminationSignals();
  platform::TuneAllocatorForServer();
  CTarnwickApp app;
  // argc is 2 here only for the bare --system, which makes InitInstance run the machine's service.
  app.m_bSystemMode = argc == 2;
  // What InitInstance returns doesn't matter here: the main window ends the process itself, so
  // ExitInstance runs only after a start that ended early or after the service, and its status
  // becomes the exit status.
  app.InitInstance();
  return app.ExitInstance();
}
