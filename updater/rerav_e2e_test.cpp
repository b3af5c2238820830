// The real rerav program in a temporary installation: the application folder
// with a main program, source/ with the updater, its settings and the 7-Zip
// tool, and a package server on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/file_util.h"
#include "support/process_util.h"
#include "support/text_convert.h"
#include "testing/local_http_server.h"
#include "updater/update_offer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LocalConnection;
using testing_support::LocalHttpServer;

// The UTF-8 byte-order mark. Every settings file the program writes back starts with it, even when
// the file it read had none.
const char kBom[] = "\xEF\xBB\xBF";
// The finish message the program adds as UpdateFinishMsg when the key is missing. After an
// unpacked update it appears in stderr as "Ombrel: " followed by this text.
const char kDefaultFinish[] = "Ombrel升级成功，即将为您重启软件";
// Expected in stderr when either 7-Zip file is missing from source/; the program then ends before
// it fetches anything.
const char kMissingComponents[] = "更新程序所需组件丢失！";
// The system's 7-Zip program. Each installation gets a copy as source/7z and a copy of the file
// with ".so" appended as source/7z.so, and MakePackage uses it directly to build packages.
const char kSevenZip[] = "/usr/lib/p7zip/7z";

// Returns the file's bytes unchanged. A file that does not exist gives an empty string, because
// the failed stream inserts nothing; Started() relies on this before the main program has ever
// run.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Truncates and writes in binary mode. The executable case replaces the whole mode with owner rwx
// and group r-x, so "others" get nothing.
void WriteAll(const fs::path& path, const std::string& data, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  if (executable) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }
}

// Counts overlapping matches, because each new search starts one byte after the previous match.
// For example, "aaa" contains "aa" twice.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A non-empty OMBREL_BINARY_DIR points at the build tree's updater/rerav. Without it, the program
// is looked for as "rerav" beside this test program.
std::string ReravProgram() {
  const char* dir = std::getenv("OMBREL_BINARY_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/updater/rerav";
  return GetModuleDir() + "rerav";
}

// Polls `done` every 20 ms for up to `ms`.
template <typename F>
bool WaitFor(F done, int ms) {
  // `done` is tried before the deadline is checked, so a first true result wins even when `ms` is
  // 0. After the deadline the loop returns false without trying again, so a call lasts at most
  // about `ms` plus one 20 ms pause.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Serves files by path; everything else is 404.
class PackageServer {
 public:
  // LocalHttpServer hands each connection it accepts to Serve; the maps are reached from its
  // threads, so every access takes m_mutex.
  PackageServer() : m_server([this](LocalConnection& c) { Serve(c); }) {}

  void Put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path] = body;
  }
  std::string Url(const std::string& path) const { return m_server.Url(path); }
  // Counts every request for the exact path, including the ones answered with 404. A path that was
  // never asked for gives 0.
  int Hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
  }

 private:
  // Takes the path from the request line, between its first two blanks, query included. For
  // example, "GET /pkg.7z?mirror HTTP/1.1" gives "/pkg.7z?mirror", which is a file separate from
  // "/pkg.7z". A request that can't be read gets no answer at all.
  void Serve(LocalConnection& connection) {
    std::string head;
    std::string body;
    if (!connection.ReadRequest(&head, &body)) return;
    const size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    std::string status = "404 Not Found";
    std::string content = "<html>not found</html>";
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_hits[path];
      const auto it = m_files.find(path);
      if (it != m_files.end()) {
        status = "200 OK";
        content = it->second;
      }
    }
    // Content-Length and "Connection: close" let the client know where the body ends, including
    // for an empty description.
    connection.Write("HTTP/1.1 " + status + "\r\nContent-Length: " +
                     std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
  }

  // Mutable so that the const Hits can lock it.
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::map<std::string, int> m_hits;
  LocalHttpServer m_server;  // last: its threads end before the maps go
};

// exitCode stays -1 when the process could not be started or did not end in time.
struct RunResult {
  int exitCode = -1;
  std::string stderrText;
  std::string stdoutText;
};

// app/ with the main program (a script noting each start in `started`),
// app/source/ with rerav and, unless left out, 7z and 7z.so.
class Installation {
 public:
  // The static counter and the pid together make each root unique, both within this test program
  // and among test programs running side by side. A leftover tree of the same name is removed
  // first.
  explicit Installation(bool withSevenZip = true) {
    static int counter = 0;
    root =
        fs::temp_directory_path() / ("rerav_e2e_" + std::to_string(platform::CurrentProcessId()) +
                                     "_" + std::to_string(counter++));
    fs::remove_all(root);
    app = root / "app";
    source = app / "source";
    tmp = root / "tmp";
    fs::create_directories(source);
    fs::create_directories(tmp);
    // The program runs in this separate empty folder, so the installation's folders are never its
    // current folder unless a test changes cwd.
    fs::create_directories(root / "cwd");
    cwd = (root / "cwd").string();
    fs::copy_file(ReravProgram(), source / "rerav");
    if (withSevenZip) {
      fs::copy_file(kSevenZip, source / "7z");
      fs::copy_file(std::string(kSevenZip) + ".so", source / "7z.so");
    }
    // The installed main program writes "old" when started; an unpacked package can replace it
    // with one that writes "new".
    WriteAll(app / "Ombrel.exe", MainProgram("old"), /*executable=*/true);
    WriteAll(app / "data.txt", "old data");
  }
  // Removes the whole tree, including keys, packages and the TMPDIR used for the run.
  ~Installation() { fs::remove_all(root); }

  // A main program that appends `tag` to the file `started` when run.
  std::string MainProgram(const std::string& tag) const {
    // Each start appends one line, so "old\n" means exactly one start of the old program and ""
    // means none.
    return "#!/bin/sh\necho " + tag + " >> \"" + (root / "started").string() + "\"\n";
  }
  std::string Started() const { return ReadAll(root / "started"); }

  // Starts the apply copy by hand on source/pkg.7z, as the checker would, and
  // waits until it has started the main program again (the old one, which
  // writes "old"); `name` names the case in failures.
  RunResult ApplyPackageInSource(const std::string& name) {
    // Two arguments, the package and the application folder, select the apply mode without any
    // checker before it.
    const RunResult result = Run({(source / "pkg.7z").string(), app.string()});
    EXPECT_EQ(result.exitCode, 0) << name;
    // The apply copy starts the main program before or as it ends, so the start is polled for
    // instead of being expected at once.
    EXPECT_TRUE(WaitFor([&] { return Started() == "old\n"; }, 10000))
        << "case: " << name << ": main program not started\n"
        << result.stderrText;
    return result;
  }
  // Only the latest Run's output: Run removes the file first, while Start and any copy that
  // outlives its checker append to it.
  std::string Stderr() const { return ReadAll(root / "stderr.txt"); }
  void WriteSettings(const std::string& bytes) const { WriteAll(source / "rerav.ini", bytes); }
  std::string Settings() const { return ReadAll(source / "rerav.ini"); }
  // Sorted, so two listings compare equal whatever order the directory returns.
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs `program` (the installed rerav unless given) with `args` in `cwd`,
  // without a desktop, with TMPDIR inside the installation and every proxy
  // variable pointing at a closed port, so that nothing leaves 127.0.0.1.
  // Waits at most 20 s, then kills it.
  RunResult Run(const std::vector<std::string>& args = {}, std::string program = "") {
    if (program.empty()) program = (source / "rerav").string();
    const fs::path script = root / "run.sh";
    const std::string proxy = "http://127.0.0.1:9";
    // "cd ... || exit 97" marks a current folder that can't be entered. exec replaces the shell
    // with the program, so the exit status read below is the program's own. stdout is truncated
    // and stderr is appended.
    WriteAll(script,
             "cd \"" + cwd +
                 "\" || exit 97\n"
                 "unset DISPLAY WAYLAND_DISPLAY all_proxy ALL_PROXY\n"
                 "TMPDIR=\"" +
                 tmpdir.value_or(tmp.string()) +
                 "\"\n"
                 "http_proxy=" +
                 proxy + " HTTP_PROXY=" + proxy + " https_proxy=" + proxy +
                 " HTTPS_PROXY=" + proxy +
                 "\n"
                 "no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\n"
                 "export TMPDIR http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY\n"
                 "exec \"$@\" >\"" +
                 (root / "stdout.txt").string() + "\" 2>>\"" + (root / "stderr.txt").string() +
                 "\"\n");
    // Removed before each run so stderrText holds this run's lines only.
    fs::remove(root / "stderr.txt");
    // The program and every argument are wrapped in double quotes; arguments in these tests
    // contain no quotes.
    std::string commandLine = "/bin/sh \"" + script.string() + "\" \"" + program + "\"";
    for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
    RunResult result;
    const int pid = platform::StartProcess(commandLine, platform::StartOptions());
    EXPECT_GT(pid, 0);
    if (pid <= 0) return result;
    // On a timeout the process is ended and exitCode keeps -1, which then fails the callers'
    // exit-code checks as well.
    if (platform::WaitProcess(pid, 20000, nullptr, &result.exitCode) !=
        platform::WaitResult::kExited) {
      ADD_FAILURE() << "rerav did not end";
      platform::TerminateProcess(pid);
    }
    result.stderrText = Stderr();
    result.stdoutText = ReadAll(root / "stdout.txt");
    return result;
  }

  // Starts rerav without waiting; the caller ends it.
  int Start() {
    // Unlike Run, keeps the caller's proxy variables and stdout. stderr still goes into
    // stderr.txt, where the tests poll for lines. exec makes the returned pid the program's own,
    // so TerminateProcess reaches it.
    const fs::path script = root / "start.sh";
    WriteAll(script, "cd \"" + cwd +
                         "\" || exit 97\nunset DISPLAY WAYLAND_DISPLAY\n"
                         "TMPDIR=\"" +
                         tmp.string() +
                         "\" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\n"
                         "export TMPDIR no_proxy NO_PROXY\n"
                         "exec \"" +
                         (source / "rerav").string() + "\" 2>>\"" + (root / "stderr.txt").string() +
                         "\"\n");
    return platform::StartProcess("/bin/sh \"" + script.string() + "\"", platform::StartOptions());
  }

  // A 7-Zip package of `files` (path inside the package, content, executable).
  struct PackedFile {
    std::string path;
    std::string content;
    bool executable;
  };
  // Each file is written under a fresh staging folder, and 7z runs there with the relative paths.
  // The paths inside the package are therefore exactly file.path, and unpacking into app/ puts
  // "source/extra.txt" into app/source/. The archive and the staging folder are removed, and only
  // the bytes are returned.
  std::string MakePackage(const std::vector<PackedFile>& files) const {
    const fs::path staging = root / "staging";
    fs::remove_all(staging);
    std::string commandLine = std::string(kSevenZip) + " a \"" + (root / "pkg.7z").string() + "\"";
    for (const PackedFile& file : files) {
      fs::create_directories((staging / file.path).parent_path());
      WriteAll(staging / file.path, file.content, file.executable);
      commandLine += " \"" + file.path + "\"";
    }
    platform::StartOptions options;
    options.workingDirectory = staging.string();
    const int pid = platform::StartProcess(commandLine, options);
    int code = -1;
    EXPECT_EQ(platform::WaitProcess(pid, 20000, nullptr, &code), platform::WaitResult::kExited);
    EXPECT_EQ(code, 0) << "7z a failed";
    const std::string bytes = ReadAll(root / "pkg.7z");
    fs::remove(root / "pkg.7z");
    fs::remove_all(staging);
    return bytes;
  }

  // root holds app/, tmp/, cwd/ and the files the helpers write, such as started, run.sh,
  // stderr.txt and stdout.txt.
  fs::path root, app, source, tmp;
  std::string cwd;
  std::optional<std::string> tmpdir;  // replaces TMPDIR when set
};

// Lines end in CRLF after a leading byte-order mark. `extra` is appended as given, so it must
// bring its own "\r\n".
std::string OptionSection(const std::string& url, const std::string& version,
                          const std::string& extra = "") {
  return std::string(kBom) + "[Option]\r\nUpdateUrl=" + url + "\r\nAppVersion=" + version + "\r\n" +
         extra;
}

// Checks the file each start leaves behind: keys already present keep their place and values,
// other sections, comments and unknown keys pass through, missing UpdateUrl and UpdateFinishMsg
// are appended at the end, and the byte-order mark is added.
TEST(ReravSettingsFileTest, WrittenBackAtEveryStart) {
  // The default update URL the program writes when the key is missing.
  const std::string defaults = "UpdateUrl=http://update.ombrel.example/soft_data/update.txt\r\n";
  const std::string defaultFinish = std::string("UpdateFinishMsg=") + kDefaultFinish + "\r\n";
  struct Case {
    const char* name;
    const char* before;  // null: no settings file
    std::string after;
    bool brokenTmp;
  };
  // In the second case the missing keys are appended after the "; note" line at the end of the
  // file. AppVersion is written empty only when the file did not exist.
  const Case cases[] = {
      {"first start", nullptr,
       std::string(kBom) + "[Option]\r\n" + defaults + "AppVersion=\r\n" + defaultFinish, false},
      {"other sections and keys pass through",
       "\xEF\xBB\xBF[Other]\r\nKeep=1\r\n\r\n[Option]\r\nCheckInterval=0\r\nAppVersion=1.2\r\n"
       "Custom=x\r\n; note\r\n",
       std::string(kBom) +
           "[Other]\r\nKeep=1\r\n\r\n[Option]\r\nCheckInterval=0\r\n"
           "AppVersion=1.2\r\nCustom=x\r\n; note\r\n" +
           defaults + defaultFinish,
       false},
      {"chinese finish message kept",
       "\xEF\xBB\xBF[Option]\r\nUpdateUrl=http://127.0.0.1:9/u.txt\r\nAppVersion=3\r\n"
       "UpdateFinishMsg=更新完成，请稍候\r\n",
       std::string(kBom) + "[Option]\r\nUpdateUrl=http://127.0.0.1:9/u.txt\r\nAppVersion=3\r\n"
                           "UpdateFinishMsg=更新完成，请稍候\r\n",
       false},
      {"no byte-order mark keeps its first line", "[Option]\r\nAppVersion=2.5\r\n",
       std::string(kBom) + "[Option]\r\nAppVersion=2.5\r\n" + defaults + defaultFinish, false},
      {"no working copy leaves the file alone", "[Option]\r\nAppVersion=2.5\r\n",
       "[Option]\r\nAppVersion=2.5\r\n", true},
  };
  for (const Case& c : cases) {
    // Without the 7-Zip files the program ends right after its settings.
    Installation install(/*withSevenZip=*/false);
    if (c.before != nullptr) install.WriteSettings(c.before);
    // TMPDIR points at a regular file, so nothing can be created inside it; the settings file is
    // then expected exactly as it was.
    if (c.brokenTmp) {
      WriteAll(install.root / "not_a_dir", "");
      install.tmpdir = (install.root / "not_a_dir").string();
    }
    const RunResult result = install.Run();
    EXPECT_EQ(result.exitCode, 0) << c.name;
    EXPECT_EQ(install.Settings(), c.after) << "case: " << c.name;
    // No temporary copy may remain in TMPDIR, whatever the case.
    EXPECT_TRUE(install.Names(install.tmp).empty()) << "working copy left behind: " << c.name;
  }
}

// The versions are compared as plain strings. "1.0.9" sorts after "1.0.10" because at the first
// difference '9' is greater than '1'. The trace line shows the result as 1 or 0, with the parsed
// values.
TEST(ReravVersionTest, OfferedVersionAgainstInstalled) {
  struct Case {
    const char* name;
    const char* installed;
    std::string description;  // "SRC" stands for a package URL that answers 404
    int expected;
    const char* newVersion;
    bool hasSrc;
  };
  // "blanks around equals": the key "version " is not "version", so the offered version is empty
  // and nothing is offered. "crlf lines": the CR is dropped. "two version lines": the later value
  // wins, and "1.5" sorts before "2.0". "bom": the mark is skipped. "no src": the version still
  // counts, with an empty download URL.
  const Case cases[] = {
      {"1.0.9 sorts after 1.0.10", "1.0.10", "version=1.0.9\nsrc=SRC\n", 1, "1.0.9", true},
      {"1.0.10 sorts before 1.0.9", "1.0.9", "version=1.0.10\nsrc=SRC\n", 0, "1.0.10", true},
      {"same version", "2.0", "version=2.0\nsrc=SRC\n", 0, "2.0", true},
      {"empty installed version", "", "version=0.1\nsrc=SRC\n", 1, "0.1", true},
      {"empty offered version", "", "version=\nsrc=SRC\n", 0, "", true},
      {"missing offered version", "", "src=SRC\n", 0, "", true},
      {"blanks around equals", "1.0", "version = 2.0\nsrc=SRC\n", 0, "", true},
      {"crlf lines", "1.0", "version=2.0\r\nsrc=SRC\r\n", 1, "2.0", true},
      {"two version lines, last counts", "2.0", "version=3.0\nversion=1.5\nsrc=SRC\n", 0, "1.5",
       true},
      {"bom before the description", "1.0", "\xEF\xBB\xBFversion=2.0\nsrc=SRC\n", 1, "2.0", true},
      {"no src", "1.0", "version=2.0\n", 1, "2.0", false},
  };
  // /missing.7z is never Put, so every package request in this test gets 404.
  PackageServer server;
  const std::string src = server.Url("/missing.7z");
  for (const Case& c : cases) {
    Installation install;
    std::string description = c.description;
    // Each description holds "SRC" at most once, so replacing the first match is enough.
    if (const size_t at = description.find("SRC"); at != std::string::npos) {
      description.replace(at, 3, src);
    }
    server.Put("/update.txt", description);
    install.WriteSettings(OptionSection(server.Url("/update.txt"), c.installed));
    const RunResult result = install.Run();
    EXPECT_EQ(result.exitCode, 0) << c.name;
    const std::string line = "CReravDlg::OnTimer() - CheckUpdate return " +
                             std::to_string(c.expected) + " NewVersion=" + c.newVersion +
                             ", DownloadUrl=" + (c.hasSrc ? src : "") + "\n";
    EXPECT_NE(result.stderrText.find(line), std::string::npos) << "case: " << c.name << "\n"
                                                               << result.stderrText;
    const std::string start = std::string("CReravDlg::OnTimer() - start update ") + c.installed +
                              " -> " + c.newVersion + "\n";
    // "start update installed -> offered" appears exactly when the check returned 1.
    EXPECT_EQ(result.stderrText.find(start) != std::string::npos, c.expected == 1)
        << "case: " << c.name;
    // The package answered 404 (or there was none): nothing was stored.
    EXPECT_EQ(install.Names(install.source),
              (std::vector<std::string>{"7z", "7z.so", "rerav", "rerav.ini"}))
        << "case: " << c.name;
  }
}

// With CheckInterval=0 the program fetches the description once and ends, whether the result was
// no update, a failed download or no answer at all.
TEST(ReravCycleTest, IntervalZeroRunsExactlyOneCycle) {
  struct Case {
    const char* name;
    std::string description;
    bool reachable;
  };
  PackageServer server;
  const Case cases[] = {
      {"no update", "version=1.0\n", true},
      {"update whose download fails", "version=9.0\nsrc=" + server.Url("/gone.7z") + "\n", true},
      {"description can't be fetched", "", false},
  };
  for (const Case& c : cases) {
    Installation install;
    // A distinct path per case, for example "/u1.txt" for the second case, keeps the hit counts of
    // the shared server apart.
    const std::string path =
        std::string("/") + (c.reachable ? "u" : "x") + std::to_string(&c - cases) + ".txt";
    if (c.reachable) server.Put(path, c.description);
    // The unreachable case uses the closed loopback port, so the shared server must see no request
    // for its path.
    const std::string url = c.reachable ? server.Url(path) : "http://127.0.0.1:9/update.txt";
    install.WriteSettings(OptionSection(url, "1.0", "CheckInterval=0\r\n"));
    const RunResult result = install.Run();
    EXPECT_EQ(result.exitCode, 0) << c.name;
    EXPECT_EQ(CountOf(result.stderrText, "CheckUpdate : " + url + "\n"), 1)
        << "case: " << c.name << "\n"
        << result.stderrText;
    EXPECT_EQ(server.Hits(path), c.reachable ? 1 : 0) << "case: " << c.name;
  }
}

// A positive CheckInterval keeps the checker alive and fetching again; it is started without
// waiting and ended by the test.
TEST(ReravCycleTest, ShortIntervalRunsAgain) {
  PackageServer server;
  server.Put("/update.txt", "version=1.0\n");
  Installation install;
  install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0", "CheckInterval=50\r\n"));
  // Lacks the "CReravDlg::OnTimer() - " prefix, so it matches the line of every cycle.
  const std::string checked = "CheckUpdate return 0 NewVersion=1.0, DownloadUrl=\n";
  const int pid = install.Start();
  ASSERT_GT(pid, 0);
  // The second cycle's line comes a moment after its request reached the
  // server: wait for both before ending the program.
  EXPECT_TRUE(WaitFor(
      [&] { return server.Hits("/update.txt") >= 2 && CountOf(install.Stderr(), checked) >= 2; },
      10000));
  // A zero-timeout wait that times out means the checker is still running after two cycles.
  EXPECT_EQ(platform::WaitProcess(pid, 0), platform::WaitResult::kTimedOut)
      << "a timer-driven checker keeps running";
  platform::TerminateProcess(pid);
  EXPECT_GE(CountOf(install.Stderr(), checked), 2);
}

// A fresh server per file, so a zero hit count shows that the missing file ended the program
// before the description was fetched.
TEST(ReravComponentsTest, MissingSevenZipFilesEndTheProgram) {
  const char* const kFiles[] = {"7z", "7z.so"};
  for (const char* missing : kFiles) {
    PackageServer server;
    server.Put("/update.txt", "version=9.0\nsrc=" + server.Url("/pkg.7z") + "\n");
    Installation install;
    fs::remove(install.source / missing);
    install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
    const RunResult result = install.Run();
    EXPECT_EQ(result.exitCode, 0) << "missing " << missing;
    EXPECT_NE(result.stderrText.find(kMissingComponents), std::string::npos)
        << "missing " << missing << "\n"
        << result.stderrText;
    EXPECT_EQ(server.Hits("/update.txt"), 0) << "missing " << missing;
  }
}

// A packaged installation belongs to the system's package manager: a rerav
// that can't write to its own folder fetches nothing, stops nothing and
// says why. Root may write anywhere, so as root the program runs as an
// account of no one.
TEST(ReravPackagedTest, AFolderItCantWriteToIsLeftToThePackageManager) {
  PackageServer server;
  server.Put("/update.txt", "version=9.0\nsrc=" + server.Url("/pkg.7z") + "\n");
  Installation install;
  install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
  const std::string settingsBefore = ReadAll(install.source / "rerav.ini");
  // Removes every write bit from source/. Root ignores the bits, hence the setpriv run below as
  // uid and gid 65534 with no supplementary groups.
  fs::permissions(install.source, fs::perms::owner_write | fs::perms::group_write |
                                      fs::perms::others_write,
                  fs::perm_options::remove);
  const RunResult result =
      geteuid() == 0
          ? install.Run({"--reuid=65534", "--regid=65534", "--clear-groups",
                         (install.source / "rerav").string()},
                        "/usr/bin/setpriv")
          : install.Run();
  // Restored before the checks so the Installation's destructor can remove the folder.
  fs::permissions(install.source, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  // The message goes to stdout, with exit status 0, and nothing is fetched, written back or
  // started.
  EXPECT_EQ(result.stdoutText,
            "rerav: this installation is updated by the system's package manager; nothing to do\n");
  EXPECT_EQ(server.Hits("/update.txt"), 0);
  EXPECT_EQ(ReadAll(install.source / "rerav.ini"), settingsBefore);
  EXPECT_EQ(install.Started(), "");
}

// An update that reaches the product kills its processes by image name, in
// every test program running side by side: the tests that start such
// processes or run such updates take turns, each holding the lock until its
// process ends.
bool TakeProductTurn() {
  // Static, so the named lock is taken at most once per test program and then held until it ends.
  // It is polled for up to 300 s; false means another test program kept the turn that long.
  static bool taken = false;
  if (!taken) {
    taken = WaitFor([] { return platform::AcquireSingleInstance("ombrel-rerav-e2e-product"); },
                    300000);
  }
  return taken;
}

// Processes under the product's image names; only the tests that hold the
// product's turn start them or run an update that reaches them.
class ProductProcesses {
 public:
  // Copies of /bin/sleep under the product's two image names, so the kills by image name reach
  // them.
  explicit ProductProcesses(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", dir / "Ombrel.exe");
    fs::copy_file("/bin/sleep", dir / "Ombrel代理服务器.exe");
  }
  // Reapers are joined first, because destroying a joinable std::thread ends the program. Pids
  // still running are then ended.
  ~ProductProcesses() {
    JoinReapers();
    for (int pid : m_pids) {
      if (platform::WaitProcess(pid, 0) == platform::WaitResult::kTimedOut) {
        platform::TerminateProcess(pid);
      }
    }
  }
  // Each join may take up to the reaper's 30 s wait. Clearing the vector makes a second call, such
  // as the destructor's, do nothing.
  void JoinReapers() {
    for (std::thread& t : m_reapers) t.join();
    m_reapers.clear();
  }
  int StartMain(int seconds) { return Start("Ombrel.exe", seconds); }
  // The command line is ANSI: the code page's bytes for the Chinese name.
  int StartProxy(int seconds) { return Start(Utf8ToAnsi("Ombrel代理服务器.exe"), seconds); }
  // Reaps `pid` as soon as it ends (a zombie would still look alive to a
  // process snapshot of some systems); *code gets its exit status.
  void ReapLater(int pid, int* code) {
    // `code` is written on the reaper's thread and may be read only after JoinReapers.
    m_reapers.emplace_back([pid, code] { platform::WaitProcess(pid, 30000, nullptr, code); });
  }
  // A zero-timeout wait that times out means the child has not ended; this works only for children
  // of this test program.
  static bool Running(int pid) {
    return platform::WaitProcess(pid, 0) == platform::WaitResult::kTimedOut;
  }

 private:
  // The name is quoted inside the command line and must already be in ANSI bytes; `seconds`
  // becomes sleep's argument.
  int Start(const std::string& ansiName, int seconds) {
    const int pid = platform::StartProcess(
        "\"" + m_dir.string() + "/" + ansiName + "\" " + std::to_string(seconds),
        platform::StartOptions());
    EXPECT_GT(pid, 0);
    m_pids.push_back(pid);
    return pid;
  }
  fs::path m_dir;
  std::vector<int> m_pids;
  std::vector<std::thread> m_reapers;
};

// First three failing downloads, each of which must leave the product, the installation and TMPDIR
// as they were; then a full update through the checker, its temporary copy and the restart.
TEST(ReravUpdateTest, FailedDownloadsChangeNothingThenAFullUpdate) {
  ASSERT_TRUE(TakeProductTurn());
  Installation install;
  ProductProcesses product(install.root / "procs");
  const int mainPid = product.StartMain(600);
  const int longProxyPid = product.StartProxy(600);
  PackageServer server;

  // The server is destroyed at the end of the block, so its port is closed again and connecting to
  // it is refused.
  int refusedPort = 0;
  {
    LocalHttpServer closed(LocalHttpServer::FixedResponse(""));
    refusedPort = closed.port();
  }
  struct Failure {
    const char* name;
    std::string src;
  };
  // The third name holds shell syntax inside the URL; the server must never see a request for that
  // raw path.
  const Failure failures[] = {
      {"404", server.Url("/missing.7z")},
      {"refused connection", "http://127.0.0.1:" + std::to_string(refusedPort) + "/pkg.7z"},
      {"name the shell would expand", server.Url("/p$(touch${IFS}pwned).7z")},
  };
  install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
  const std::vector<std::string> sourceBefore = install.Names(install.source);
  for (const Failure& f : failures) {
    server.Put("/update.txt", "version=2.0\nsrc=" + f.src + "\n");
    // Written again each time, because every start writes the settings file back.
    install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
    const RunResult result = install.Run();
    EXPECT_EQ(result.exitCode, 0) << f.name;
    // "return -" marks a negative result from the download step for exactly this URL.
    EXPECT_NE(result.stderrText.find("CReravDlg::DownloadUpdate() - URLDownloadToFile(" + f.src +
                                     ") return -"),
              std::string::npos)
        << "case: " << f.name << "\n"
        << result.stderrText;
    EXPECT_TRUE(ProductProcesses::Running(mainPid)) << f.name;
    EXPECT_TRUE(ProductProcesses::Running(longProxyPid)) << f.name;
    EXPECT_EQ(install.Names(install.source), sourceBefore) << f.name;
    EXPECT_TRUE(install.Names(install.tmp).empty()) << f.name;
    EXPECT_EQ(ReadAll(install.app / "data.txt"), "old data") << f.name;
    EXPECT_FALSE(fs::exists(install.root / "started")) << f.name;
  }
  EXPECT_EQ(server.Hits("/p$(touch${IFS}pwned).7z"), 0);

  // Now a package that replaces data.txt and the main program and adds a file.
  platform::TerminateProcess(longProxyPid);
  const int proxyPid = product.StartProxy(2);
  int proxyCode = -1;
  product.ReapLater(proxyPid, &proxyCode);
  // A package that replaces data.txt and the main program, whose new script writes "new", and adds
  // a file in a new folder.
  server.Put("/pkg.7z", install.MakePackage({{"data.txt", "new data", false},
                                             {"added/new.txt", "added", false},
                                             {"Ombrel.exe", install.MainProgram("new"), true}}));
  server.Put("/update.txt", "version=2.0\nsrc=" + server.Url("/pkg.7z") + "\n");
  install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
  // A current folder that nobody can write to, not even root.
  install.cwd = "/proc";
  // The checker ends with 0 once it has handed over; the copy goes on unpacking and restarting in
  // the background.
  const RunResult checker = install.Run();
  EXPECT_EQ(checker.exitCode, 0);
  // The checker hands over to its copy; the copy's last step starts the
  // main program.
  EXPECT_TRUE(WaitFor([&] { return install.Started() == "new\n"; }, 20000)) << install.Stderr();
  // The temporary copy is the name in TMPDIR starting with "om_" and holding no dot; the test then
  // waits until no process of that name is left.
  std::string copyName;
  for (const std::string& name : install.Names(install.tmp)) {
    if (name.rfind("om_", 0) == 0 && name.find('.') == std::string::npos) copyName = name;
  }
  EXPECT_FALSE(copyName.empty()) << "no temporary copy in TMPDIR";
  if (!copyName.empty() &&
      !WaitFor([&] { return FindProcessByName(copyName, false) == 0; }, 10000)) {
    ADD_FAILURE() << "the copy did not end";
    platform::KillProcess(FindProcessByName(copyName, false));
  }

  // The old main program ended by SIGKILL, which shows as 128 + 9.
  int mainCode = -1;
  EXPECT_EQ(platform::WaitProcess(mainPid, 5000, nullptr, &mainCode),
            platform::WaitResult::kExited);
  EXPECT_EQ(mainCode, 128 + 9) << "the main program is killed";
  const std::string trace = install.Stderr();
  // The shutdown trace must name the short-lived proxy's pid.
  EXPECT_NE(trace.find("CReravDlg::ShutDownMainProcess() - Tarnwick Proc-id=" +
                       std::to_string(proxyPid) + "\n"),
            std::string::npos)
      << trace;
  // The copy got the package in source/ and the application folder with a trailing "/".
  EXPECT_NE(
      trace.find("CReravDlg::DoUpdate() - strUpdateFile=" + (install.source / "pkg.7z").string() +
                 ", strAppPath=" + install.app.string() + "/\n"),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find(std::string("Ombrel: ") + kDefaultFinish + "\n"), std::string::npos)
      << trace;
  EXPECT_EQ(ReadAll(install.app / "data.txt"), "new data");
  EXPECT_EQ(ReadAll(install.app / "added" / "new.txt"), "added");
  // Back to the four original names: the package and the command file were removed after
  // unpacking.
  EXPECT_EQ(install.Names(install.source),
            (std::vector<std::string>{"7z", "7z.so", "rerav", "rerav.ini"}))
      << "package and command file removed";
  // The reaper must be joined before proxyCode is read; 0 is sleep's normal exit.
  product.JoinReapers();
  EXPECT_EQ(proxyCode, 0) << "a proxy that ends within ten seconds is not killed";
}

// Apply mode started by hand, as the checker's copy would be. A configured finish message is
// shown, an empty one shows nothing, and a file that is no 7-Zip archive leaves data.txt alone. In
// every case the package and the command file are removed and the old main program is started.
TEST(ReravApplyTest, StartedDirectlyWithPackageAndFolder) {
  struct Case {
    const char* name;
    const char* finishSetting;
    bool brokenPackage;
    const char* shown;  // the message line expected, null: none
  };
  const Case cases[] = {
      {"configured finish message", "UpdateFinishMsg=更新完成\r\n", false, "Ombrel: 更新完成\n"},
      {"empty finish message", "UpdateFinishMsg=\r\n", false, nullptr},
      {"package that can't be unpacked", "", true, nullptr},
  };
  for (const Case& c : cases) {
    Installation install;
    install.WriteSettings(OptionSection("http://127.0.0.1:9/u.txt", "1.0", c.finishSetting));
    // Plain text, so unpacking fails and neither data.txt nor source/extra.txt changes.
    const std::string package = c.brokenPackage
                                    ? std::string("not a 7-Zip archive")
                                    : install.MakePackage({{"data.txt", "new data", false},
                                                           {"source/extra.txt", "extra", false}});
    WriteAll(install.source / "pkg.7z", package);
    // The apply copy must work with a current folder it can't write to.
    install.cwd = "/proc";
    const RunResult result = install.ApplyPackageInSource(c.name);
    EXPECT_FALSE(fs::exists(install.source / "pkg.7z")) << c.name;
    EXPECT_FALSE(fs::exists(install.source / "decompress.cmd")) << c.name;
    EXPECT_EQ(ReadAll(install.app / "data.txt"), c.brokenPackage ? "old data" : "new data")
        << c.name;
    EXPECT_EQ(fs::exists(install.source / "extra.txt"), !c.brokenPackage) << c.name;
    if (c.shown != nullptr) {
      EXPECT_NE(result.stderrText.find(c.shown), std::string::npos) << "case: " << c.name << "\n"
                                                                    << result.stderrText;
    } else {
      EXPECT_EQ(result.stderrText.find("Ombrel: "), std::string::npos) << "case: " << c.name << "\n"
                                                                       << result.stderrText;
    }
  }
}

// --- Signed updates -------------------------------------------------------

std::vector<std::string> Lines(const std::string& text) {
  // Splits at "\n" and keeps any "\r". A trailing newline adds no empty last line, so "a\nb\n"
  // gives {"a", "b"}.
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The description with the line of `key` replaced by `line` (dropped when
// empty).
std::string WithLine(const std::string& description, const std::string& key,
                     const std::string& line) {
  // Matches only lines that begin with key followed by "=", so key "sig" never touches "sha256=".
  // Every matching line is replaced, and every output line ends in "\n". For example,
  // WithLine(offer, "sig", "") leaves three of the four lines.
  std::string out;
  for (const std::string& l : Lines(description)) {
    if (l.rfind(key + "=", 0) == 0) {
      if (!line.empty()) out += line + "\n";
    } else {
      out += l + "\n";
    }
  }
  return out;
}

// A key pair made by the real `rerav --make-key` in `dir`.
struct KeyPair {
  fs::path privatePath, publicPath;
};
// The pair's file names are the ones --make-key writes into `dir`.
KeyPair MakeKey(Installation& install, const fs::path& dir) {
  const RunResult made = install.Run({"--make-key", dir.string()});
  EXPECT_EQ(made.exitCode, 0) << made.stderrText;
  return {dir / "update-key.private.pem", dir / "update-key.pem"};
}

// The four description lines that the real `rerav --sign-offer` prints.
std::string SignOffer(Installation& install, const fs::path& privateKey,
                      const std::string& version, const std::string& src,
                      const std::string& packageBytes) {
  // The package bytes go to a scratch file for the signing run and are removed afterwards; stdout
  // carries the four description lines.
  const fs::path package = install.root / "to-sign.7z";
  WriteAll(package, packageBytes);
  const RunResult signedOffer =
      install.Run({"--sign-offer", privateKey.string(), version, src, package.string()});
  EXPECT_EQ(signedOffer.exitCode, 0) << signedOffer.stderrText;
  fs::remove(package);
  return signedOffer.stdoutText;
}

TEST(ReravReleaseTest, MakeKeyAndSignOfferRoundTrip) {
  Installation install(/*withSevenZip=*/false);
  const fs::path keys = install.root / "release" / "keys";
  const KeyPair pair = MakeKey(install, keys);
  // The private key must be readable and writable by its owner only, with no other permission
  // bits.
  EXPECT_EQ(fs::status(pair.privatePath).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                           fs::perms::owner_write);
  const std::string privatePem = ReadAll(pair.privatePath);
  const std::string publicPem = ReadAll(pair.publicPath);
  EXPECT_TRUE(platform::Ed25519IsPublicKey(publicPem));

  const std::string package = install.MakePackage({{"data.txt", "new data", false}});
  // The URL contains a blank, which must pass unchanged into the signed text.
  const std::string src = "http://127.0.0.1:9/soft_data/ombrel 2.0.7z";
  const std::string description = SignOffer(install, pair.privatePath, "2.0", src, package);
  const std::vector<std::string> lines = Lines(description);
  ASSERT_EQ(lines.size(), 4u) << description;
  const std::string sha256 = platform::Sha256Hex(package);
  EXPECT_EQ(lines[0], "version=2.0");
  EXPECT_EQ(lines[1], "src=" + src);
  EXPECT_EQ(lines[2], "sha256=" + sha256);
  ASSERT_EQ(lines[3].rfind("sig=", 0), 0u);
  // Checked here with the library directly, against the exact text the
  // updater signs; the installs below check it through the updater.
  std::string signature;
  ASSERT_TRUE(DecodeSignature(lines[3].substr(4), &signature));
  // The signed text is "ombrel-update", the version, the src and the sha256, each followed by
  // "\n".
  EXPECT_TRUE(platform::Ed25519Verify(
      publicPem, "ombrel-update\n2.0\n" + src + "\n" + sha256 + "\n", signature));

  WriteAll(install.root / "pkg.7z", package);
  WriteAll(install.root / "not-a-folder", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const std::string pkg = (install.root / "pkg.7z").string();
  const std::string priv = pair.privatePath.string();
  // Usage errors end with 2 and other failures with 1. Each message must be the whole of stderr,
  // and stdout must stay empty.
  const Case cases[] = {
      {"make-key over an existing pair", {"--make-key", keys.string()}, 1,
       "rerav: " + pair.privatePath.string() + " exists; a key is never overwritten\n"},
      {"make-key under a file", {"--make-key", (install.root / "not-a-folder" / "k").string()}, 1,
       "rerav: can't create the folder " + (install.root / "not-a-folder" / "k").string() + "\n"},
      {"make-key without a folder", {"--make-key"}, 2, "rerav: usage: rerav --make-key DIR\n"},
      {"unreadable key", {"--sign-offer", (keys / "missing.pem").string(), "2.0", src, pkg}, 1,
       "rerav: can't read the private key " + (keys / "missing.pem").string() + "\n"},
      {"public key given", {"--sign-offer", pair.publicPath.string(), "2.0", src, pkg}, 1,
       "rerav: " + pair.publicPath.string() + " holds no Ed25519 private key\n"},
      {"missing package",
       {"--sign-offer", priv, "2.0", src, (install.root / "missing.7z").string()}, 1,
       "rerav: can't read the package " + (install.root / "missing.7z").string() + "\n"},
      {"package is a folder", {"--sign-offer", priv, "2.0", src, install.root.string()}, 1,
       "rerav: can't read the package " + install.root.string() + "\n"},
      {"version ending in a blank", {"--sign-offer", priv, "2.0 ", src, pkg}, 2,
       "rerav: VERSION ends in a blank or tab\n"},
      {"empty src", {"--sign-offer", priv, "2.0", "", pkg}, 2, "rerav: SRC is empty\n"},
      {"three arguments", {"--sign-offer", priv, "2.0", src}, 2,
       "rerav: usage: rerav --sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = install.Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(result.stderrText, c.message) << "case: " << c.name;
    EXPECT_EQ(result.stdoutText, "") << "case: " << c.name;
  }
  // The refused second --make-key must leave the private key byte for byte as it was.
  EXPECT_EQ(ReadAll(pair.privatePath), privatePem) << "the key survives the second --make-key";
  EXPECT_TRUE(fs::is_regular_file(install.root / "not-a-folder"));

  // --help prints the usage of both release commands on stdout.
  const RunResult help = install.Run({"--help"});
  EXPECT_NE(help.stdoutText.find("--make-key DIR"), std::string::npos) << help.stdoutText;
  EXPECT_NE(help.stdoutText.find("--sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE"),
            std::string::npos);
}

// Each offer below is refused before anything is stopped: the checker, on a
// short interval, refuses it twice (the next cycle tries again), then the
// server stops offering, and once a cycle has seen that, the installation,
// the running product and the updater's folder are checked.
TEST(ReravSignedUpdateTest, RefusedOffersStopNothingAndTryAgain) {
  ASSERT_TRUE(TakeProductTurn());
  // This installation only makes keys and packages, so it needs no 7-Zip files.
  Installation keyMaker(/*withSevenZip=*/false);
  const KeyPair product = MakeKey(keyMaker, keyMaker.root / "product");
  const KeyPair other = MakeKey(keyMaker, keyMaker.root / "other");
  const std::string package = keyMaker.MakePackage(
      {{"data.txt", "new data", false}, {"Ombrel.exe", keyMaker.MainProgram("new"), true}});
  std::string tampered = package;
  // Flips the lowest bit of the middle byte, so the bytes differ from the signed package in
  // exactly one place.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);

  PackageServer server;
  ProductProcesses processes(keyMaker.root / "procs");
  const int mainPid = processes.StartMain(600);
  const int proxyPid = processes.StartProxy(600);

  const char kBadSig[] = "the offer's sig does not verify with update-key.pem";
  const char kHashDiffers[] = "the package's SHA-256 differs from the offer's sha256";
  struct Case {
    const char* name;
    std::string description;
    std::string served;   // the package bytes the server gives
    std::string keyFile;  // update-key.pem's content; empty: none
    const char* reason;
    bool fetched;  // whether the package is downloaded before the refusal
  };
  const std::string publicPem = ReadAll(product.publicPath);
  const std::string src = server.Url("/pkg.7z");
  const std::string good = SignOffer(keyMaker, product.privatePath, "2.0", src, package);
  const std::string otherHash = "sha256=" + platform::Sha256Hex(tampered);
  // Only the SHA-256 refusals fetch the package first. A bad or missing signature, a missing field
  // or an unusable key file refuses the offer from its text alone. Without a key file the sha256,
  // when given, is still checked after the download.
  const Case cases[] = {
      {"tampered package", good, tampered, publicPem, kHashDiffers, true},
      {"signature by another key", SignOffer(keyMaker, other.privatePath, "2.0", src, package),
       package, publicPem, kBadSig, false},
      {"missing sig", WithLine(good, "sig", ""), package, publicPem, "the offer has no sig", false},
      {"missing sha256", WithLine(good, "sha256", ""), package, publicPem,
       "the offer has no sha256", false},
      {"changed version under the old signature", WithLine(good, "version", "version=2.1"),
       package, publicPem, kBadSig, false},
      {"changed src under the old signature", WithLine(good, "src", "src=" + src + "?mirror"),
       package, publicPem, kBadSig, false},
      {"changed sha256 under the old signature", WithLine(good, "sha256", otherHash), tampered,
       publicPem, kBadSig, false},
      {"signed sha256 of other bytes",
       SignOffer(keyMaker, product.privatePath, "2.0", src, tampered), package, publicPem,
       kHashDiffers, true},
      {"key file that holds no key", good, package, "not a key\n",
       "update-key.pem holds no Ed25519 public key", false},
      {"no key file, sha256 that doesn't match", WithLine(good, "sha256", otherHash), package, "",
       kHashDiffers, true},
  };
  for (const Case& c : cases) {
    server.Put("/update.txt", c.description);
    server.Put("/pkg.7z", c.served);
    // The "?mirror" path serves the same bytes, so the changed-src case fails on its signature and
    // not on a 404.
    server.Put("/pkg.7z?mirror", c.served);
    // The server is shared by all cases, so package requests are compared with the count before
    // this case.
    const int hitsBefore = server.Hits("/pkg.7z") + server.Hits("/pkg.7z?mirror");

    Installation install;
    if (!c.keyFile.empty()) WriteAll(install.source / "update-key.pem", c.keyFile);
    // A 100 ms interval lets the checker refuse the same offer again on the next cycle.
    install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0", "CheckInterval=100\r\n"));
    const std::vector<std::string> sourceBefore = install.Names(install.source);
    const std::string refused = std::string("CReravDlg::OnTimer() - update refused: ") + c.reason;
    const int pid = install.Start();
    ASSERT_GT(pid, 0);
    // Two refusals show that a refused offer does not end the checker and that the next cycle
    // tries again.
    EXPECT_TRUE(WaitFor([&] { return CountOf(install.Stderr(), refused + "\n") >= 2; }, 20000))
        << "case: " << c.name << "\n"
        << install.Stderr();
    server.Put("/update.txt", "version=1.0\n");
    EXPECT_TRUE(WaitFor(
        [&] { return install.Stderr().find("CheckUpdate return 0") != std::string::npos; },
        20000))
        << c.name;
    EXPECT_TRUE(ProductProcesses::Running(mainPid)) << "main program stopped: " << c.name;
    EXPECT_TRUE(ProductProcesses::Running(proxyPid)) << "proxy stopped: " << c.name;
    EXPECT_EQ(install.Names(install.source), sourceBefore)
        << "package or offer left behind: " << c.name;
    EXPECT_EQ(ReadAll(install.app / "data.txt"), "old data") << c.name;
    EXPECT_FALSE(fs::exists(install.root / "started")) << c.name;
    for (const std::string& name : install.Names(install.tmp)) {
      EXPECT_NE(name.rfind("om_", 0), 0u) << "a copy was made: " << c.name;
    }
    // Whether the package was requested must match the case's `fetched`.
    EXPECT_EQ(server.Hits("/pkg.7z") + server.Hits("/pkg.7z?mirror") > hitsBefore, c.fetched)
        << c.name;
    // The shutdown never began: its trace lines carry the method's name.
    EXPECT_EQ(install.Stderr().find("ShutDownMainProcess"), std::string::npos) << c.name;
    // The checker runs on its short interval until it is ended here.
    platform::TerminateProcess(pid);
  }
}

// Complete updates: the product's main program is killed, the package
// unpacked and the new main program started.
TEST(ReravSignedUpdateTest, AcceptedOffersInstallAndRestart) {
  ASSERT_TRUE(TakeProductTurn());
  Installation keyMaker(/*withSevenZip=*/false);
  const KeyPair product = MakeKey(keyMaker, keyMaker.root / "product");
  PackageServer server;
  const std::string src = server.Url("/pkg.7z");
  // kSigned is the full signed offer, kHashOnly is the signed offer without its sig line, and
  // kUnsigned is just version and src.
  enum Offer { kSigned, kUnsigned, kHashOnly };
  struct Case {
    const char* name;
    Offer offer;
    bool withKey;
  };
  const Case cases[] = {
      {"signed offer", kSigned, true},
      {"no key file, unsigned offer as designed", kUnsigned, false},
      {"no key file, matching sha256", kHashOnly, false},
  };
  for (const Case& c : cases) {
    Installation install;
    // The new main program notes its start in this installation's folder.
    const std::string package = install.MakePackage(
        {{"data.txt", "new data", false}, {"Ombrel.exe", install.MainProgram("new"), true}});
    server.Put("/pkg.7z", package);
    const std::string signedOffer = SignOffer(install, product.privatePath, "2.0", src, package);
    // Only the signed case installs update-key.pem; the other two run without a key file.
    server.Put("/update.txt", c.offer == kSigned     ? signedOffer
                              : c.offer == kHashOnly ? WithLine(signedOffer, "sig", "")
                                                     : "version=2.0\nsrc=" + src + "\n");
    ProductProcesses processes(install.root / "procs");
    const int mainPid = processes.StartMain(600);
    if (c.withKey) fs::copy_file(product.publicPath, install.source / "update-key.pem");
    install.WriteSettings(OptionSection(server.Url("/update.txt"), "1.0"));
    // Taken after the key file is copied, so the comparison below expects it to stay.
    const std::vector<std::string> sourceBefore = install.Names(install.source);

    const RunResult checker = install.Run();
    EXPECT_EQ(checker.exitCode, 0) << c.name;
    EXPECT_TRUE(WaitFor([&] { return install.Started() == "new\n"; }, 20000))
        << "case: " << c.name << "\n"
        << install.Stderr();
    // The running main program is killed by SIGKILL before the package is unpacked.
    int mainCode = -1;
    EXPECT_EQ(platform::WaitProcess(mainPid, 5000, nullptr, &mainCode),
              platform::WaitResult::kExited)
        << c.name;
    EXPECT_EQ(mainCode, 128 + 9) << c.name;
    EXPECT_EQ(ReadAll(install.app / "data.txt"), "new data") << c.name;
    // The copy removes the package and the offer kept beside it after
    // unpacking; it may still be on its way out.
    EXPECT_TRUE(WaitFor([&] { return install.Names(install.source) == sourceBefore; }, 10000))
        << c.name;
    // No line of any kind of refusal appears for an accepted offer.
    EXPECT_EQ(install.Stderr().find("refused"), std::string::npos) << c.name;
  }
}

// The copy's apply mode may be started by anyone with any file: it checks
// the package against the offer kept beside it.
TEST(ReravSignedApplyTest, HandStartedApplyChecksTheKeptOffer) {
  Installation keyMaker(/*withSevenZip=*/false);
  const KeyPair product = MakeKey(keyMaker, keyMaker.root / "product");
  const std::string package = keyMaker.MakePackage({{"data.txt", "new data", false}});
  std::string tampered = package;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  // The offer is signed for a src on the closed loopback port; apply mode checks the kept offer
  // and downloads nothing.
  const std::string good =
      SignOffer(keyMaker, product.privatePath, "2.0", "http://127.0.0.1:9/pkg.7z", package);
  struct Case {
    const char* name;
    std::string bytes;
    // The offer is kept as the package's name with ".offer" appended.
    const std::string* offer;  // null: no offer kept
    bool withKey;
    const char* reason;        // null: unpacked
  };
  const Case cases[] = {
      {"kept signed offer", package, &good, true, nullptr},
      {"tampered package", tampered, &good, true,
       "the package's SHA-256 differs from the offer's sha256"},
      {"no kept offer", package, nullptr, true, "no offer kept beside the package"},
      {"no key file, tampered against a kept sha256", tampered, &good, false,
       "the package's SHA-256 differs from the offer's sha256"},
  };
  for (const Case& c : cases) {
    Installation install;
    if (c.withKey) fs::copy_file(product.publicPath, install.source / "update-key.pem");
    install.WriteSettings(OptionSection("http://127.0.0.1:9/u.txt", "1.0"));
    WriteAll(install.source / "pkg.7z", c.bytes);
    // Written with the offer's exact text, as --sign-offer printed it.
    if (c.offer != nullptr) WriteAll(install.source / "pkg.7z.offer", *c.offer);
    // Accepted or refused, the copy ends by starting the old main program, which
    // ApplyPackageInSource waits for.
    const RunResult result = install.ApplyPackageInSource(c.name);
    EXPECT_EQ(ReadAll(install.app / "data.txt"), c.reason == nullptr ? "new data" : "old data")
        << c.name;
    // Both the package and the kept offer are removed whether or not the package was unpacked.
    EXPECT_FALSE(fs::exists(install.source / "pkg.7z")) << c.name;
    EXPECT_FALSE(fs::exists(install.source / "pkg.7z.offer")) << c.name;
    if (c.reason != nullptr) {
      EXPECT_NE(result.stderrText.find(std::string("CReravDlg::DoUpdate() - update refused: ") +
                                       c.reason + "\n"),
                std::string::npos)
          << "case: " << c.name << "\n"
          << result.stderrText;
      // A refused package is not unpacked, so no finish message may appear.
      EXPECT_EQ(result.stderrText.find("Ombrel: "), std::string::npos)
          << "no finish message: " << c.name;
    }
  }
}

}  // namespace
