// A fixture for tests of the tarnwick program end to end: it copies the built
// program into a temporary folder with its ini file and lists, starts it from
// a shell that the test controls (the proxy's parent), with HOME,
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_STATE_HOME and TMPDIR pointing into
// that folder, GNOME's settings in memory (or, for tests that look at them, in
// a key file of that folder) and no session bus, so that no run touches the
// machine's own desktop settings; it ends the proxy (by pid) and removes the
// folder afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ini.h"
#include "platform/process.h"

namespace tarnwick_testing {

namespace fs = std::filesystem;

inline constexpr char kBom[] = "\xEF\xBB\xBF";

inline std::string TarnwickBinary() {
#ifdef TARNWICK_BINARY
  return TARNWICK_BINARY;
#else
  const char* dir = std::getenv("OMBREL_BINARY_DIR");
  return dir != nullptr ? std::string(dir) + "/app/tarnwick" : std::string();
#endif
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when `text` has the shape of `pattern`, where each "9" stands for a digit.
inline bool MatchesShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !IsDigits(text.substr(i, 1)) : text[i] != pattern[i]) return false;
  }
  return true;
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs a shell script to its end (at most 20 s); its exit status, -1 when it
// could not be run or did not end.
inline int RunShell(const std::string& script) {
  const int pid = platform::StartProcess("/bin/sh -c \"" + script + "\"", {});
  if (pid < 0) return -1;
  int code = -1;
  if (platform::WaitProcess(pid, 20000, nullptr, &code) != platform::WaitResult::kExited) {
    platform::TerminateProcess(pid);
    return -1;
  }
  return code;
}

class TarnwickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TarnwickBinary().empty()) << "where the tarnwick program is built is unknown";
    std::random_device random;
    m_root = fs::temp_directory_path() / ("tarnwick-test-" + std::to_string(random()));
    // The shell scripts take the paths unquoted.
    ASSERT_EQ(m_root.string().find_first_of(" '\"\\$"), std::string::npos);
    m_prog = m_root / "prog";
    for (const char* dir : {"prog", "run", "cfg", "state", "tmp", "home"}) {
      fs::create_directories(m_root / dir);
    }
    fs::copy_file(TarnwickBinary(), m_prog / "tarnwick");
    WriteFile(m_prog / "tarnwick.ini",
              std::string(kBom) +
                  "[Option]\r\nBlackHostFile=black.txt\r\nInjectJsFile=inject.js\r\n"
                  "RedirectUrl=http://127.0.0.1:9/block.html\r\n");
    WriteFile(m_prog / "black.txt", "black.example\r\n");
    WriteFile(m_prog / "inject.js", "<script>marked()</script>");
  }

  void TearDown() override {
    const int guard = GuardPid();
    if (m_nProxyPid > 0 &&
        platform::WaitProcess(m_nProxyPid, 0) == platform::WaitResult::kTimedOut) {
      platform::KillProcess(m_nProxyPid);
    }
    // The guard restores into the folder once the proxy is gone; it must be
    // done before the folder goes.
    if (guard > 0) platform::WaitProcess(guard, 5000);
    if (m_nShellPid > 0) platform::TerminateProcess(m_nShellPid);
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  std::string Env() const {
    return "HOME=" + (m_root / "home").string() +
           " XDG_RUNTIME_DIR=" + (m_root / "run").string() +
           " XDG_CONFIG_HOME=" + (m_root / "cfg").string() +
           " XDG_STATE_HOME=" + (m_root / "state").string() +
           " TMPDIR=" + (m_root / "tmp").string() + " GSETTINGS_BACKEND=" + m_strGsettingsBackend +
           (m_bSessionBus ? "" : " DBUS_SESSION_BUS_ADDRESS=") + " XDG_CURRENT_DESKTOP=" + m_strDesktop;
  }

  // Starts the proxy as the child of a shell (the proxy's parent) and waits
  // for its listening line. `wrap` runs the shell's script under another
  // command (e.g. a new network namespace), `setup` runs first inside it.
  bool StartProxy(const std::string& wrap = "", const std::string& setup = "") {
    const std::string inner = setup + "cd " + m_prog.string() + " && " + Env() +
                              " ./tarnwick >out 2>err & echo $! >" + m_prog.string() + "/pid; wait";
    const std::string command =
        wrap.empty() ? "/bin/sh -c \"" + inner + "\"" : wrap + " /bin/sh -c \"" + inner + "\"";
    m_nShellPid = platform::StartProcess(command, {});
    if (m_nShellPid < 0) return false;
    for (int i = 0; i < 200; ++i) {
      const std::string pid = ReadFile(m_prog / "pid");
      const std::string out = ReadFile(m_prog / "out");
      if (!pid.empty() && pid.back() == '\n' && out.find('\n') != std::string::npos) {
        m_nProxyPid = std::atoi(pid.c_str());
        return true;
      }
      SleepMs(50);
    }
    return false;
  }

  // Starts the proxy as this test process's own child (the shell becomes the
  // proxy), so that the test is the proxy's parent: one of the product's
  // programs, which may loosen the filter.
  bool StartProxyAsChild() {
    const std::string inner =
        "cd " + m_prog.string() + " && export " + Env() + " && exec ./tarnwick >out 2>err";
    m_nShellPid = platform::StartProcess("/bin/sh -c \"" + inner + "\"", {});
    if (m_nShellPid < 0) return false;
    for (int i = 0; i < 200; ++i) {
      const std::string out = ReadFile(m_prog / "out");
      if (out.find('\n') != std::string::npos) {
        m_nProxyPid = m_nShellPid;
        return true;
      }
      SleepMs(50);
    }
    return false;
  }

  // The port of the listening line, -1 when the output is anything else.
  int ListeningPort() const {
    const std::string out = ReadFile(m_prog / "out");
    const std::string prefix = "Tarnwick listening on 127.0.0.1:";
    if (out.compare(0, prefix.size(), prefix) != 0 || out.back() != '\n') return -1;
    const std::string digits = out.substr(prefix.size(), out.size() - prefix.size() - 1);
    if (!IsDigits(digits) || digits.size() > 5) return -1;
    return std::atoi(digits.c_str());
  }

  // The program's own --get-port: its output, or "exit N" on failure.
  std::string GetPort() const {
    const fs::path out = m_root / "getport";
    const int code = RunShell("cd " + m_prog.string() + " && " + Env() +
                              " ./tarnwick --get-port >" + out.string());
    return code == 0 ? ReadFile(out) : "exit " + std::to_string(code);
  }

  bool WaitProxyEnded(int ms) const {
    const platform::WaitResult result = platform::WaitProcess(m_nProxyPid, ms);
    return result == platform::WaitResult::kExited || result == platform::WaitResult::kFailed;
  }

  std::string SettingsPath() const {
    return (m_root / "cfg" / "ombrel" / "internet-settings.ini").string();
  }
  std::string Setting(const std::string& section, const std::string& key) const {
    return platform::GetPrivateProfileString(section, key, "<missing>", SettingsPath());
  }

  // The pid of the guard process of the running proxy, -1 when there is none.
  int GuardPid() const {
    if (m_nProxyPid <= 0) return -1;
    const std::string wanted = std::string("--restore-guard") + '\0' +
                               std::to_string(m_nProxyPid) + '\0';
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (!IsDigits(name)) continue;
      const std::string cmdline = ReadFile(entry.path() / "cmdline");
      const size_t first = cmdline.find('\0');
      if (first != std::string::npos && cmdline.compare(first + 1, std::string::npos, wanted) == 0) {
        return std::atoi(name.c_str());
      }
    }
    return -1;
  }

  int SendSignal(const char* name) const {
    return RunShell(std::string("kill -") + name + " " + std::to_string(m_nProxyPid));
  }

  // "keyfile" keeps GNOME's settings in cfg/glib-2.0/settings/keyfile.
  std::string m_strGsettingsBackend = "memory";
  std::string m_strDesktop;
  // True: the proxy keeps the session bus it is started in (a test's own).
  bool m_bSessionBus = false;
  fs::path m_root;
  fs::path m_prog;
  int m_nShellPid = -1;
  int m_nProxyPid = -1;
};

}  // namespace tarnwick_testing
