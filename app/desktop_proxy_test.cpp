// The desktop's proxy settings end to end: the tarnwick program points GNOME's
// settings (a key file store of the test's own), KDE's kioslaverc and the
// settings file at itself, and gives back what was there before at every
// end: in order, and after SIGKILL through its guard or the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/kioslaverc.h"
#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

// A prior state of the three places, written before the proxy starts.
struct PriorState {
  const char* name;
  // gsettings commands (after "gsettings "), one per entry.
  std::vector<std::string> gnome;
  // kioslaverc's bytes; null: no file.
  const char* kioslaverc;
  // internet-settings.ini's bytes; null: no file.
  const char* settingsFile;
};

const PriorState kPriorStates[] = {
    {"nothing set", {}, nullptr, nullptr},
    {"own manual proxy",
     {"set org.gnome.system.proxy mode manual",
      "set org.gnome.system.proxy.http host school.example",
      "set org.gnome.system.proxy.http port 3128",
      "set org.gnome.system.proxy ignore-hosts \\\"['localhost', '*.lan']\\\""},
     "[General]\nBrowser=x\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://school.example "
     "3128\nNoProxyFor=localhost\n\n[Cache]\nMaxCacheSize=5120\n",
     "[LAN]\r\nProxyServer=http=school.example:3128;\r\nFlags=3\r\nProxyBypass=<local>\r\n"},
    {"automatic configuration",
     {"set org.gnome.system.proxy mode auto",
      "set org.gnome.system.proxy autoconfig-url http://wpad.example/proxy.pac"},
     "[Proxy Settings]\r\nProxyType=2\r\nProxy Config Script=http://wpad.example/proxy.pac\r\n"
     "\r\n[$Version]\r\nupdate_info=kioslave.upd:kioslave-1\r\n",
     "[LAN]\r\nProxyServer=\r\nFlags=5\r\nProxyBypass=\r\n[ppp9]\r\nFlags=1\r\n"},
};

class DesktopProxyTest : public TarnwickTest {
 protected:
  void SetUp() override {
    TarnwickTest::SetUp();
    m_strGsettingsBackend = "keyfile";
    m_strDesktop = "KDE";
  }

  bool GnomeSchemaInstalled() const {
    return RunShell(Env() + " gsettings list-keys org.gnome.system.proxy.http >/dev/null 2>&1") ==
           0;
  }

  // Every user value of the key file store, "group key=value" in order; the
  // keys GSettings has reset are not there.
  std::set<std::string> GnomeValues() const {
    std::set<std::string> values;
    std::istringstream in(ReadFile(m_root / "cfg" / "glib-2.0" / "settings" / "keyfile"));
    std::string line, group;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line.front() == '[') {
        group = line;
      } else {
        values.insert(group + " " + line);
      }
    }
    return values;
  }

  std::string Kioslaverc() const { return ReadFile(m_root / "cfg" / "kioslaverc"); }

  void WritePrior(const PriorState& prior) {
    for (const std::string& command : prior.gnome) {
      ASSERT_EQ(RunShell(Env() + " gsettings " + command), 0) << prior.name << ": " << command;
    }
    if (prior.kioslaverc != nullptr) WriteFile(m_root / "cfg" / "kioslaverc", prior.kioslaverc);
    if (prior.settingsFile != nullptr) {
      fs::create_directories(m_root / "cfg" / "ombrel");
      WriteFile(SettingsPath(), prior.settingsFile);
    }
  }

  // The proxy's registration in all three places, for port `port`.
  void ExpectRegistered(int port, const std::string& context, bool https = false) const {
    const std::set<std::string> gnome = GnomeValues();
    for (const std::string& value : {std::string("[system/proxy] mode='manual'"),
                                     std::string("[system/proxy] ignore-hosts=[]"),
                                     std::string("[system/proxy/http] host='127.0.0.1'"),
                                     "[system/proxy/http] port=" + std::to_string(port)}) {
      EXPECT_EQ(gnome.count(value), 1u) << context << ": GNOME lacks " << value;
    }
    const std::string kde = Kioslaverc();
    EXPECT_EQ(platform::KioslavercValue(kde, "ProxyType"), "1") << context << ": " << kde;
    EXPECT_EQ(platform::KioslavercValue(kde, "httpProxy"),
              "http://127.0.0.1 " + std::to_string(port))
        << context << ": " << kde;
    EXPECT_EQ(platform::KioslavercValue(kde, "NoProxyFor"), "") << context << ": " << kde;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Setting("LAN", "ProxyServer"),
              "http=" + address + ";" + (https ? "https=" + address + ";" : std::string()))
        << context;
  }

  // What was there before, given back: the same user values, the same bytes;
  // a settings file that was not there holds the direct values.
  void ExpectGivenBack(const PriorState& prior, const std::set<std::string>& gnomeBefore,
                       const std::string& context) const {
    EXPECT_EQ(GnomeValues(), gnomeBefore) << context;
    if (prior.kioslaverc != nullptr) {
      EXPECT_EQ(Kioslaverc(), prior.kioslaverc) << context;
    } else {
      EXPECT_EQ(Kioslaverc(), "[Proxy Settings]\n") << context << ": only the group stays";
    }
    if (prior.settingsFile != nullptr) {
      EXPECT_EQ(ReadFile(SettingsPath()), prior.settingsFile) << context;
    } else {
      EXPECT_EQ(Setting("LAN", "ProxyServer"), "") << context;
      EXPECT_EQ(Setting("LAN", "Flags"), "1") << context;
      EXPECT_EQ(Setting("LAN", "ProxyBypass"), "") << context;
    }
    EXPECT_FALSE(fs::exists(m_root / "state" / "ombrel" / "saved-proxy.ini")) << context;
  }

  // A new start after a lost run registers again and gives back the user's
  // values at its end.
  void ExpectNextStartRegistersAndGivesBack(const PriorState& prior,
                                            const std::set<std::string>& gnomeBefore) {
    ASSERT_TRUE(RestartProxy());
    const int port = ListeningPort();
    ASSERT_GT(port, 0);
    ExpectRegistered(port, "second start");
    ASSERT_EQ(SendSignal("TERM"), 0);
    ASSERT_TRUE(WaitProxyEnded(8000));
    ExpectGivenBack(prior, gnomeBefore, "second start's end");
  }

  // Starts again after an earlier run ended: the old shell is reaped and the
  // files that tell the start are cleared. `asChild`: the test itself is the
  // proxy's parent, one of the product's programs, whose quit page it obeys.
  bool RestartProxy(bool asChild = false) {
    if (m_nShellPid > 0) platform::WaitProcess(m_nShellPid, 5000);
    m_nShellPid = -1;
    fs::remove(m_prog / "pid");
    fs::remove(m_prog / "out");
    return asChild ? StartProxyAsChild() : StartProxy();
  }

  // Waits up to `ms` for `done`; the milliseconds it took, -1 when it did not happen.
  template <typename Done>
  static int WaitFor(int ms, Done done) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
      if (done()) return elapsed;
      if (elapsed > ms) return -1;
      SleepMs(20);
    }
  }
};

enum class End { kSigterm, kQuitPage, kParentGone };

TEST_F(DesktopProxyTest, EveryPriorStateIsGivenBackAtEveryOrderlyEnd) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  const std::pair<End, const char*> ends[] = {
      {End::kSigterm, "SIGTERM"}, {End::kQuitPage, "quit page"}, {End::kParentGone, "parent gone"}};
  for (const PriorState& prior : kPriorStates) {
    for (const auto& [end, endName] : ends) {
      const std::string context = std::string(prior.name) + ", " + endName;
      fs::remove_all(m_root / "cfg");
      fs::create_directories(m_root / "cfg");
      WritePrior(prior);
      const std::set<std::string> gnomeBefore = GnomeValues();
      ASSERT_TRUE(RestartProxy(/*asChild=*/end == End::kQuitPage)) << context;
      const int port = ListeningPort();
      ASSERT_GT(port, 0) << context;
      ExpectRegistered(port, context);
      const int guard = GuardPid();
      EXPECT_GT(guard, 0) << context << ": no guard";
      if (end == End::kSigterm) {
        ASSERT_EQ(SendSignal("TERM"), 0);
      } else if (end == End::kQuitPage) {
        testing_support::TestClient client;
        ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(
            client.Send("GET http://" + host + "/quit HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        client.ReadToClose(3000);
      } else {
        ASSERT_TRUE(platform::KillProcess(m_nShellPid));
      }
      ASSERT_TRUE(WaitProxyEnded(8000)) << context;
      ExpectGivenBack(prior, gnomeBefore, context);
      // The guard ends with the orderly end and restores nothing after it.
      if (guard > 0) {
        EXPECT_NE(platform::WaitProcess(guard, 3000), platform::WaitResult::kTimedOut) << context;
      }
      ExpectGivenBack(prior, gnomeBefore, context + ", after the guard");
    }
  }
}

TEST_F(DesktopProxyTest, KilledProxyIsRepairedByItsGuardWithinTwoSeconds) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  const PriorState& prior = kPriorStates[1];
  WritePrior(prior);
  const std::set<std::string> gnomeBefore = GnomeValues();
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  ExpectRegistered(port, "running");
  const int guard = GuardPid();
  ASSERT_GT(guard, 0);
  // The guard is not the proxy's child, and holds neither the listening
  // socket nor the single-instance lock.
  const std::string stat = ReadFile("/proc/" + std::to_string(guard) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  EXPECT_NE(parent, m_nProxyPid);
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(guard) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    EXPECT_EQ(target.find("socket:"), std::string::npos) << target;
    EXPECT_EQ(target.find(".lock"), std::string::npos) << target;
  }
  ASSERT_TRUE(platform::KillProcess(m_nProxyPid));
  const int took = WaitFor(2000, [&] {
    return ReadFile(SettingsPath()) == prior.settingsFile && Kioslaverc() == prior.kioslaverc &&
           GnomeValues() == gnomeBefore &&
           !fs::exists(m_root / "state" / "ombrel" / "saved-proxy.ini");
  });
  EXPECT_GE(took, 0) << "not given back within 2 s";
  ExpectGivenBack(prior, gnomeBefore, "after SIGKILL");
  EXPECT_NE(platform::WaitProcess(guard, 3000), platform::WaitResult::kTimedOut);

  // A new start right away registers again and gives back the same at its end.
  ExpectNextStartRegistersAndGivesBack(prior, gnomeBefore);
}

// [Https] Enabled=1 registers the proxy for https in all three places and
// gives the user's https values back at the end; without it the https
// values are never touched, not even while the proxy runs.
TEST_F(DesktopProxyTest, HttpsIsRegisteredOnlyWhenEnabledAndGivenBack) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  const std::string ini = ReadFile(m_prog / "tarnwick.ini");
  for (const bool enabled : {false, true}) {
    const std::string context = enabled ? "Enabled=1" : "no [Https]";
    fs::remove_all(m_root / "cfg");
    fs::create_directories(m_root / "cfg");
    WriteFile(m_prog / "tarnwick.ini", enabled ? ini + "[Https]\r\nEnabled=1\r\n" : ini);
    const PriorState& prior = kPriorStates[1];
    WritePrior(prior);
    ASSERT_EQ(RunShell(Env() + " gsettings set org.gnome.system.proxy.https host school.example"),
              0);
    const std::string kdeBefore =
        std::string(prior.kioslaverc) + "[Proxy Settings]\nhttpsProxy=http://school.example 3129\n";
    WriteFile(m_root / "cfg" / "kioslaverc", kdeBefore);
    const std::set<std::string> gnomeBefore = GnomeValues();
    ASSERT_TRUE(RestartProxy()) << context;
    const int port = ListeningPort();
    ASSERT_GT(port, 0) << context;
    ExpectRegistered(port, context, enabled);
    const std::set<std::string> gnome = GnomeValues();
    const std::string kde = Kioslaverc();
    if (enabled) {
      EXPECT_EQ(gnome.count("[system/proxy/https] host='127.0.0.1'"), 1u) << context;
      EXPECT_EQ(gnome.count("[system/proxy/https] port=" + std::to_string(port)), 1u) << context;
      EXPECT_EQ(platform::KioslavercValue(kde, "httpsProxy"),
                "http://127.0.0.1 " + std::to_string(port))
          << context;
    } else {
      EXPECT_EQ(gnome.count("[system/proxy/https] host='school.example'"), 1u) << context;
      EXPECT_EQ(gnome.count("[system/proxy/https] port=" + std::to_string(port)), 0u) << context;
      EXPECT_EQ(platform::KioslavercValue(kde, "httpsProxy"), "http://school.example 3129")
          << context;
    }
    ASSERT_EQ(SendSignal("TERM"), 0);
    ASSERT_TRUE(WaitProxyEnded(8000)) << context;
    EXPECT_EQ(GnomeValues(), gnomeBefore) << context;
    EXPECT_EQ(Kioslaverc(), kdeBefore) << context;
    EXPECT_EQ(ReadFile(SettingsPath()), prior.settingsFile) << context;
  }
}

// An update that turns [Https] Enabled on or off while the proxy runs moves
// the registration with it within a timer tick or two: https is named, or
// gets the user's https values back, while the http registration never
// leaves (no moment in which browsers go direct). The end gives everything
// back; the crash guard stays the one of the start.
TEST_F(DesktopProxyTest, UpdateThatTogglesHttpsMovesTheRegistration) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  const std::string ini = ReadFile(m_prog / "tarnwick.ini");
  const PriorState& prior = kPriorStates[1];
  WritePrior(prior);
  ASSERT_EQ(RunShell(Env() + " gsettings set org.gnome.system.proxy.https host school.example"), 0);
  const std::string kdeBefore =
      std::string(prior.kioslaverc) + "[Proxy Settings]\nhttpsProxy=http://school.example 3129\n";
  WriteFile(m_root / "cfg" / "kioslaverc", kdeBefore);
  const std::set<std::string> gnomeBefore = GnomeValues();
  ASSERT_TRUE(RestartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const int guard = GuardPid();
  ASSERT_GT(guard, 0);
  const std::string ours = "http://127.0.0.1 " + std::to_string(port);
  // Set when some look finds the http registration gone from a place.
  bool httpLeft = false;
  auto httpIsOurs = [&] {
    const bool ourHttp =
        platform::KioslavercValue(Kioslaverc(), "httpProxy") == ours &&
        GnomeValues().count("[system/proxy/http] port=" + std::to_string(port)) == 1 &&
        Setting("LAN", "ProxyServer").find("http=127.0.0.1:") != std::string::npos;
    httpLeft = httpLeft || !ourHttp;
    return ourHttp;
  };
  auto httpsIsOurs = [&] {
    return httpIsOurs() && platform::KioslavercValue(Kioslaverc(), "httpsProxy") == ours &&
           GnomeValues().count("[system/proxy/https] port=" + std::to_string(port)) == 1 &&
           Setting("LAN", "ProxyServer").find("https=") != std::string::npos;
  };
  auto httpsIsTheUsers = [&] {
    return httpIsOurs() && platform::KioslavercValue(Kioslaverc(), "httpsProxy") == "http://school.example 3129" &&
           GnomeValues().count("[system/proxy/https] host='school.example'") == 1 &&
           GnomeValues().count("[system/proxy/https] port=" + std::to_string(port)) == 0 &&
           Setting("LAN", "ProxyServer").find("https=") == std::string::npos;
  };
  ASSERT_TRUE(httpsIsTheUsers());
  // `tarnwick --control update` from the program folder: one of the product's programs.
  auto update = [&] {
    return RunShell("cd " + m_prog.string() + " && " + Env() +
                    " ./tarnwick --control update >/dev/null");
  };
  for (const bool enabled : {true, false}) {
    const std::string context = enabled ? "Enabled=1" : "Enabled=0";
    WriteFile(m_prog / "tarnwick.ini",
              ini + "[Https]\r\nEnabled=" + (enabled ? "1" : "0") + "\r\n");
    ASSERT_EQ(update(), 0) << context;
    EXPECT_GE(WaitFor(6000, [&] { return enabled ? httpsIsOurs() : httpsIsTheUsers(); }), 0)
        << context;
    ExpectRegistered(port, context, enabled);
    EXPECT_EQ(GuardPid(), guard) << context << ": the start's guard, no second one";
    EXPECT_FALSE(httpLeft) << context << ": the http registration was gone for a moment";
  }
  WriteFile(m_prog / "tarnwick.ini", ini + "[Https]\r\nEnabled=1\r\n");
  ASSERT_EQ(update(), 0);
  EXPECT_GE(WaitFor(6000, httpsIsOurs), 0);
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  EXPECT_EQ(GnomeValues(), gnomeBefore);
  EXPECT_EQ(Kioslaverc(), kdeBefore);
  EXPECT_EQ(ReadFile(SettingsPath()), prior.settingsFile);
}

TEST_F(DesktopProxyTest, NextStartRestoresWhenTheGuardDiedToo) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  const PriorState& prior = kPriorStates[2];
  WritePrior(prior);
  const std::set<std::string> gnomeBefore = GnomeValues();
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  const int guard = GuardPid();
  ASSERT_GT(guard, 0);
  ASSERT_EQ(RunShell("kill -KILL " + std::to_string(guard)), 0);
  ASSERT_EQ(platform::WaitProcess(guard, 3000), platform::WaitResult::kExited);
  ASSERT_TRUE(platform::KillProcess(m_nProxyPid));
  ASSERT_TRUE(WaitProxyEnded(3000));
  SleepMs(300);
  ExpectRegistered(port, "left behind");

  ExpectNextStartRegistersAndGivesBack(prior, gnomeBefore);
}

TEST_F(DesktopProxyTest, LeftoversOfALostRunAreNotSavedButALiveLocalProxyIs) {
  if (!GnomeSchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  testing_support::LocalHttpServer live([](testing_support::LocalConnection&) {});
  ASSERT_GT(live.port(), 0);
  // A port where nobody listens: a server's, once it has gone.
  int deadPort;
  {
    testing_support::LocalHttpServer gone([](testing_support::LocalConnection&) {});
    deadPort = gone.port();
  }
  ASSERT_NE(deadPort, live.port());
  struct Case {
    const char* name;
    int port;
    bool kept;
  } cases[] = {{"dead port", deadPort, false}, {"live local proxy", live.port(), true}};
  for (const Case& c : cases) {
    fs::remove_all(m_root / "cfg");
    fs::create_directories(m_root / "cfg" / "ombrel");
    const std::string p = std::to_string(c.port);
    WritePrior({c.name,
                {"set org.gnome.system.proxy mode manual",
                 "set org.gnome.system.proxy.http host 127.0.0.1",
                 "set org.gnome.system.proxy.http port " + p},
                nullptr,
                nullptr});
    const std::string kde = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + p + "\n";
    WriteFile(m_root / "cfg" / "kioslaverc", kde);
    const std::string file =
        "[LAN]\r\nProxyServer=http=127.0.0.1:" + p + ";\r\nFlags=3\r\nProxyBypass=\r\n";
    WriteFile(SettingsPath(), file);
    const std::set<std::string> gnomeBefore = GnomeValues();
    ASSERT_TRUE(RestartProxy()) << c.name;
    ASSERT_EQ(SendSignal("TERM"), 0);
    ASSERT_TRUE(WaitProxyEnded(8000));
    if (c.kept) {
      EXPECT_EQ(GnomeValues(), gnomeBefore) << c.name;
      EXPECT_EQ(Kioslaverc(), kde) << c.name;
      EXPECT_EQ(ReadFile(SettingsPath()), file) << c.name;
    } else {
      EXPECT_TRUE(GnomeValues().empty()) << c.name << ": reset to the defaults";
      EXPECT_EQ(Kioslaverc(), "[Proxy Settings]\n") << c.name;
      EXPECT_EQ(Setting("LAN", "ProxyServer"), "") << c.name;
      EXPECT_EQ(Setting("LAN", "Flags"), "1") << c.name;
    }
  }
}

TEST_F(DesktopProxyTest, WithoutKdeOrItsFileKioslavercIsNotMade) {
  m_strDesktop = "GNOME";
  ASSERT_TRUE(StartProxy());
  ASSERT_GT(ListeningPort(), 0);
  EXPECT_FALSE(fs::exists(m_root / "cfg" / "kioslaverc"));
  EXPECT_EQ(ReadFile(m_prog / "err"), "") << "nothing to say without a session bus";
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  EXPECT_FALSE(fs::exists(m_root / "cfg" / "kioslaverc"));
}

}  // namespace
