// tarnwick --protect and --unprotect end to end, as root, each test in a
// network and a mount namespace of its own (unshare -n -m): its own loopback
// and netfilter ruleset, and private binds over the few /etc folders a
// browser or dconf reads. Every other file lies under OMBREL_ROOT. The
// service, the protected child and everyone else are accounts that exist
// only as uids (setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/protect_rules.h"
#include "app/protect_state.h"
#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;
using testing_support::LocalHttpServer;
using testing_support::RunCommand;

namespace {

constexpr unsigned kServiceUid = 64121;
constexpr unsigned kChildUid = 64122;
constexpr unsigned kSecondChildUid = 64123;
constexpr unsigned kOtherUid = 64124;

constexpr char kOriginPage[] = "the origin's own page";
constexpr char kInNamespace[] = "OMBREL_PROTECT_TEST_NAMESPACE";
constexpr char kChromium[] = "/usr/bin/chromium";

std::string AsUid(unsigned uid) {
  const std::string id = std::to_string(uid);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

// Runs the current test again in a network and mount namespace of its own
// and reports its outcome here: true in the test that started it (which has
// nothing more to do), false inside the namespace.
bool RanInOwnNamespace() {
  if (std::getenv(kInNamespace) != nullptr) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string out =
      RunCommand(std::string("env ") + kInNamespace + "=1 timeout 600 unshare -n -m --propagation private " +
                     self + " --gtest_filter=" + test->test_suite_name() + "." + test->name() +
                     " 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  if (out.find("[  SKIPPED ]") != std::string::npos && out.find("[  PASSED  ]") == std::string::npos) {
    std::cout << out;
  }
  return true;
}

#define IN_OWN_NAMESPACE()              \
  do {                                  \
    if (RanInOwnNamespace()) return;    \
  } while (false)

const char kOneCertificate[] =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
    "-subj /CN=one -days 30 -out ";

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "protecting changes the machine: run as root";
    for (const char* tool : {"setpriv", "curl", "unshare", "nft", "dconf", "update-ca-certificates",
                             "openssl"}) {
      if (platform::FindOnPath(tool).empty() && !fs::exists(std::string("/usr/sbin/") + tool)) {
        GTEST_SKIP() << tool << " is needed";
      }
    }
    if (std::getenv(kInNamespace) == nullptr) return;
    ASSERT_EQ(RunShell("ip link set lo up"), 0);
    std::random_device random;
    m_root = fs::temp_directory_path() / ("tarnwick-protect-" + std::to_string(random()));
    m_etc = m_root / "etc/ombrel";
    for (const char* dir : {"etc/ombrel/pages", "prog", "tmp", "var/lib/ombrel", "etc/ssl/certs",
                            "usr/share/ca-certificates/test", "usr/local/share/ca-certificates",
                            "etc/dconf/profile"}) {
      fs::create_directories(m_root / dir);
    }
    // As the package and systemd leave them: the tree readable by every
    // account, the state folder the service's alone.
    ASSERT_EQ(RunShell("chmod -R a+rX " + m_root.string() + " && chmod 1777 " +
                       (m_root / "tmp").string() + " && chown " + std::to_string(kServiceUid) +
                       ":" + std::to_string(kServiceUid) + " " +
                       (m_root / "var/lib/ombrel").string() + " && chmod 700 " +
                       (m_root / "var/lib/ombrel").string()),
              0);
    fs::copy_file(TarnwickBinary(), m_root / "prog/tarnwick");
    WriteIni("");
    WriteFile(m_etc / "black.txt", "black.example\n");
    WriteFile(m_etc / "pages/block.html", "<title>This page is blocked</title>{{URL}}\n");
    // A system store with one certificate of its own, as update-ca-certificates
    // keeps it.
    ASSERT_EQ(RunShell(kOneCertificate + (m_root / "usr/share/ca-certificates/test/one.crt").string() +
                       " 2>/dev/null"),
              0);
    WriteFile(m_root / "etc/ca-certificates.conf", "# the test's own\ntest/one.crt\n");
    ASSERT_EQ(RunShell(UpdateCa() + " >/dev/null"), 0);
  }

  void TearDown() override {
    for (int pid : m_vecPids) {
      if (platform::WaitProcess(pid, 0) == platform::WaitResult::kTimedOut) {
        platform::TerminateProcess(pid);
      }
    }
    m_origins.clear();
    std::error_code ignored;
    if (!m_root.empty()) fs::remove_all(m_root, ignored);
  }

  std::string UpdateCa() const {
    const std::string r = m_root.string();
    return "update-ca-certificates --certsconf " + r + "/etc/ca-certificates.conf --certsdir " + r +
           "/usr/share/ca-certificates --localcertsdir " + r +
           "/usr/local/share/ca-certificates --etccertsdir " + r +
           "/etc/ssl/certs --hooksdir " + r + "/etc/ca-certificates/update.d";
  }

  // The service's ini file; `more` is added at its end.
  void WriteIni(const std::string& more) {
    WriteFile(m_etc / "tarnwick.ini",
              "; the service's\n[Option]\nBlackHostFile=black.txt\n"
              "RedirectUrl=http://ombrel-page.invalid/block.html\n[Service]\nPort=3130\n"
              "[Protect]\nAccounts=\nConnectPorts=443\n" +
                  more);
  }

  // A command line with root's tree under OMBREL_ROOT and nothing else of
  // ours in the environment.
  std::string Env() const {
    return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin OMBREL_ROOT=" + m_root.string() +
           " HOME=" + m_root.string() + "/tmp TMPDIR=" + m_root.string() + "/tmp ";
  }

  // tarnwick with `args`, run by root (or `as`); its exit status and what it
  // said on both outputs.
  int Tarnwick(const std::string& args, std::string* said = nullptr, const std::string& as = "") {
    int status = -1;
    const std::string out = RunCommand("cd / && timeout 300 " + Env() + as +
                                           (m_root / "prog/tarnwick").string() + " " + args + " 2>&1",
                                       &status);
    if (said != nullptr) *said = out;
    return status;
  }

  void StartService() {
    const std::string command = "cd / && exec " + Env() + AsUid(kServiceUid) +
                                (m_root / "prog/tarnwick").string() + " --system >" +
                                (m_root / "service.out").string() + " 2>&1";
    m_nServicePid = platform::SpawnProgram("/bin/sh", {"sh", "-c", command}, {});
    ASSERT_GT(m_nServicePid, 0);
    m_vecPids.push_back(m_nServicePid);
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(m_root / "service.out").find("listening") != std::string::npos) return;
      SleepMs(100);
    }
    FAIL() << "the service did not start: " << ReadFile(m_root / "service.out");
  }

  void StopService() {
    platform::TerminateProcess(m_nServicePid);
    platform::WaitProcess(m_nServicePid, 10000);
  }

  // An origin on 127.0.0.1:`port` (or ::1) that answers every request with
  // its page.
  void StartOrigin(const std::string& address, uint16_t port) {
    m_origins.push_back(std::make_unique<LocalHttpServer>(
        LocalHttpServer::FixedResponse("HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(sizeof(kOriginPage) - 1) +
                                       "\r\nConnection: close\r\n\r\n" + kOriginPage),
        address, port));
    ASSERT_EQ(m_origins.back()->port(), port) << address << " port " << port;
  }

  // curl run as `uid`: what it printed (the body, then the status code) and
  // its exit status in *status. `proxy` empty goes direct.
  std::string Curl(unsigned uid, const std::string& url, const std::string& proxy = "",
                   int* status = nullptr) {
    return RunCommand("cd / && " + AsUid(uid) + "curl -s -g --max-time 10 -w ' %{http_code}' " +
                          (proxy.empty() ? std::string("--noproxy '*' ") : "-x " + proxy + " ") +
                          "'" + url + "'",
                      status);
  }

  // True when a datagram from `uid` to `host`:`port` can be sent.
  bool UdpSends(unsigned uid, const std::string& host, int port) {
    return RunShell(AsUid(uid) + "bash -c 'echo x >/dev/udp/" + host + "/" + std::to_string(port) +
                    "' 2>/dev/null") == 0;
  }

  // Everything the tree holds, but the service's own state and the
  // program: for each path its kind, owner, mode, and its bytes or link.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(m_root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string relative = fs::relative(it->path(), m_root).string();
      if (relative == "var/lib/ombrel" || relative == "prog" || relative == "tmp") {
        it.disable_recursion_pending();
        continue;
      }
      if (relative == "service.out") continue;
      struct stat info {};
      lstat(it->path().c_str(), &info);
      std::string entry = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
                          std::to_string(info.st_mode) + " ";
      if (it->is_symlink()) {
        entry += "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        entry += ReadFile(it->path());
      }
      files[relative] = entry;
    }
    files["(ruleset)"] = RunCommand("nft list ruleset");
    return files;
  }

  static void ExpectSame(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
    for (const auto& [path, entry] : before) {
      const auto found = after.find(path);
      if (found == after.end()) {
        ADD_FAILURE() << path << " is gone";
      } else {
        EXPECT_EQ(found->second, entry) << path << " differs";
      }
    }
    for (const auto& [path, entry] : after) {
      EXPECT_TRUE(before.count(path)) << path << " is left behind:\n" << entry;
    }
  }

  fs::path m_root;
  fs::path m_etc;
  int m_nServicePid = -1;
  std::vector<int> m_vecPids;
  std::vector<std::unique_ptr<LocalHttpServer>> m_origins;
};

TEST_F(ProtectTest, OnlyTheServiceReachesTheWebForAProtectedAccount) {
  IN_OWN_NAMESPACE();
  StartOrigin("127.0.0.1", 80);
  StartOrigin("127.0.0.1", 443);
  StartOrigin("127.0.0.1", 8080);
  StartOrigin("::1", 80);
  const auto before = Snapshot();

  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  EXPECT_NE(said.find("protected: " + std::to_string(kChildUid)), std::string::npos) << said;

  // Direct: refused at once, whatever the port of the web or the address
  // family; nothing of the origin comes through.
  for (const char* url : {"http://127.0.0.1/", "http://127.0.0.1:443/", "http://127.0.0.1:8080/",
                          "http://[::1]/"}) {
    int status = 0;
    const std::string out = Curl(kChildUid, url, "", &status);
    EXPECT_EQ(status, 7) << url << " (7: can't connect; 28 would be a time-out): " << out;
    EXPECT_EQ(out.find(kOriginPage), std::string::npos) << url;
  }
  EXPECT_FALSE(UdpSends(kChildUid, "127.0.0.1", 443)) << "QUIC goes out";
  EXPECT_TRUE(UdpSends(kChildUid, "127.0.0.1", 53)) << "DNS is refused";
  // Everyone else is untouched.
  EXPECT_NE(Curl(kOtherUid, "http://127.0.0.1/").find(kOriginPage), std::string::npos);
  EXPECT_TRUE(UdpSends(kOtherUid, "127.0.0.1", 443));

  // Through the service: filtered.
  StartService();
  EXPECT_NE(Curl(kChildUid, "http://127.0.0.1/", "http://127.0.0.1:3130").find(kOriginPage),
            std::string::npos);
  EXPECT_NE(Curl(kChildUid, "http://[::1]/", "http://[::1]:3130").find(kOriginPage),
            std::string::npos);
  const std::string blocked = Curl(kChildUid, "http://black.example/", "http://127.0.0.1:3130");
  EXPECT_NE(blocked.find(" 302"), std::string::npos) << blocked;

  // A proxy of the child's own is the child: what it sends is refused too.
  const fs::path own = m_root / "tmp/own";
  fs::create_directories(own / "run");
  fs::copy_file(TarnwickBinary(), own / "tarnwick");
  WriteFile(own / "tarnwick.ini", "[Option]\n");
  ASSERT_EQ(RunShell("chown -R " + std::to_string(kChildUid) + " " + own.string()), 0);
  const std::string ownCommand = "cd " + own.string() + " && exec env -i HOME=" + own.string() +
                                 " XDG_RUNTIME_DIR=" + (own / "run").string() +
                                 " XDG_CONFIG_HOME=" + own.string() + " XDG_STATE_HOME=" +
                                 own.string() + " GSETTINGS_BACKEND=memory " + AsUid(kChildUid) +
                                 "./tarnwick >out 2>err";
  const int ownPid = platform::SpawnProgram("/bin/sh", {"sh", "-c", ownCommand}, {});
  ASSERT_GT(ownPid, 0);
  m_vecPids.push_back(ownPid);
  std::string ownPort;
  for (int i = 0; i < 100 && ownPort.empty(); ++i) {
    const std::string out = ReadFile(own / "out");
    const std::string prefix = "Tarnwick listening on 127.0.0.1:";
    if (out.compare(0, prefix.size(), prefix) == 0 && out.back() == '\n') {
      ownPort = out.substr(prefix.size(), out.size() - prefix.size() - 1);
    }
    SleepMs(100);
  }
  ASSERT_FALSE(ownPort.empty()) << ReadFile(own / "err");
  const std::string viaOwn = Curl(kChildUid, "http://127.0.0.1/", "http://127.0.0.1:" + ownPort);
  EXPECT_EQ(viaOwn.find(kOriginPage), std::string::npos) << viaOwn;
  platform::TerminateProcess(ownPid);

  // The service down: no web at all, rather than an unfiltered one.
  StopService();
  int status = 0;
  EXPECT_EQ(Curl(kChildUid, "http://127.0.0.1/", "", &status).find(kOriginPage), std::string::npos);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Curl(kChildUid, "http://127.0.0.1/", "http://127.0.0.1:3130").find(kOriginPage),
            std::string::npos);

  ASSERT_EQ(Tarnwick("--unprotect " + std::to_string(kChildUid), &said), 0) << said;
  ExpectSame(before, Snapshot());
  EXPECT_NE(Curl(kChildUid, "http://127.0.0.1/").find(kOriginPage), std::string::npos);
}

// The service's CA: made by root for the service, its key the service's
// alone, trusted by the system store while an account is protected.
TEST_F(ProtectTest, TheServicesCaIsTrustedMachineWideAndItsKeyStaysPrivate) {
  IN_OWN_NAMESPACE();
  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  const fs::path ca = m_root / "var/lib/ombrel/ca";
  struct stat key {}, dir {};
  ASSERT_EQ(stat((ca / "ca.key").c_str(), &key), 0);
  ASSERT_EQ(stat(ca.c_str(), &dir), 0);
  EXPECT_EQ(key.st_uid, kServiceUid);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_uid, kServiceUid);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  const std::string pem = ReadFile(ca / "ca.pem");
  EXPECT_EQ(ReadFile(m_root / "usr/local/share/ca-certificates/ombrel-filter-ca.crt"), pem);
  EXPECT_NE(ReadFile(m_root / "etc/ssl/certs/ca-certificates.crt").find(pem), std::string::npos);
  // The service keeps using the same CA: a second protect makes no new one.
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kSecondChildUid), &said), 0) << said;
  EXPECT_EQ(ReadFile(ca / "ca.pem"), pem);
  ASSERT_EQ(Tarnwick("--unprotect --all", &said), 0) << said;
  EXPECT_EQ(ReadFile(m_root / "etc/ssl/certs/ca-certificates.crt").find(pem), std::string::npos);
}

TEST_F(ProtectTest, ChromiumUsesTheLockedPolicyAndTrustsTheCa) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is missing (Debian's chromium)";
  IN_OWN_NAMESPACE();
  StartOrigin("127.0.0.1", 80);
  WriteIni("[Https]\nEnabled=1\nIntercept=1\n");
  // Chromium never sends a loopback address through a proxy: the allowed
  // origin gets a name, which the service looks up in the namespace's own
  // hosts file.
  WriteFile(m_root / "tmp/hosts", "127.0.0.1 localhost allowed.example\n::1 localhost\n");
  ASSERT_EQ(RunShell("mount --bind " + (m_root / "tmp/hosts").string() + " /etc/hosts"), 0);
  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  StartService();
  int runs = 0;
  const auto browse = [&](const std::string& url, const std::string& flags) {
    const fs::path dir = m_root / "tmp" / ("chromium" + std::to_string(++runs));
    fs::create_directories(dir / "home");
    RunShell("chown -R " + std::to_string(kChildUid) + " " + dir.string());
    RunCommand("cd " + dir.string() + " && timeout 120 " + AsUid(kChildUid) + "env -i PATH=/usr/bin:/bin HOME=" +
               (dir / "home").string() + " XDG_CONFIG_HOME=" + (dir / "home").string() + " " +
               kChromium +
               " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run"
               " --no-default-browser-check --disable-background-networking"
               " --disable-component-update --disable-sync --disable-extensions"
               " --user-data-dir=" +
               (dir / "profile").string() + " " + flags + " --virtual-time-budget=10000 --dump-dom '" +
               url + "' >dom 2>err");
    return ReadFile(dir / "dom");
  };
  // The machine's policies are not in place yet: told to go direct, the
  // browser meets the refused port.
  EXPECT_EQ(browse("http://127.0.0.1/", "--no-proxy-server").find(kOriginPage), std::string::npos);
  // In place: the browser goes through the service, trusts its CA, and
  // shows the block page for a black host over https, a flag to go direct
  // notwithstanding.
  ASSERT_EQ(RunShell("mkdir -p /etc/chromium && mount --bind " + (m_root / "etc/chromium").string() +
                     " /etc/chromium"),
            0);
  for (const char* flags : {"", "--no-proxy-server"}) {
    const std::string dom = browse("https://black.example/", flags);
    EXPECT_NE(dom.find("This page is blocked"), std::string::npos) << "flags: " << flags << "\n" << dom;
  }
  EXPECT_NE(browse("http://allowed.example/", "").find(kOriginPage), std::string::npos);
}

TEST_F(ProtectTest, GnomeReadsTheLockedValuesWhateverTheUserWrites) {
  IN_OWN_NAMESPACE();
  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  ASSERT_EQ(RunShell("mount --bind " + (m_root / "etc/dconf").string() + " /etc/dconf"), 0);
  const fs::path home = m_root / "tmp/gnome";
  fs::create_directories(home / "keys");
  fs::create_directories(home / ".config/dconf");
  // The user's own database says "no proxy" for every key it may.
  WriteFile(home / "keys/user",
            "[system/proxy]\nmode='none'\nignore-hosts=['*']\n[system/proxy/http]\nhost='elsewhere'\n");
  ASSERT_EQ(RunShell("dconf compile " + (home / ".config/dconf/user").string() + " " +
                     (home / "keys").string()),
            0);
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + home.string() +
                          " XDG_CONFIG_HOME=" + (home / ".config").string() +
                          " XDG_RUNTIME_DIR=" + home.string() + " ";
  const struct {
    const char* key;
    const char* value;
  } kLocked[] = {{"/system/proxy/mode", "'manual'\n"},
                 {"/system/proxy/ignore-hosts", "@as []\n"},
                 {"/system/proxy/http/host", "'127.0.0.1'\n"},
                 {"/system/proxy/http/port", "3130\n"},
                 {"/system/proxy/https/host", "'127.0.0.1'\n"},
                 {"/system/proxy/https/port", "3130\n"}};
  for (const auto& row : kLocked) {
    EXPECT_EQ(RunCommand(env + "dconf read " + row.key), row.value) << row.key;
  }
  // Written through the dconf service, as a settings program would.
  if (!platform::FindOnPath("dbus-run-session").empty()) {
    RunShell("rm " + (home / ".config/dconf/user").string());
    const std::string out = RunCommand(
        env + "dbus-run-session -- sh -c \"dconf write /system/proxy/mode \\\"'none'\\\" 2>&1; "
              "dconf read /system/proxy/mode\" 2>/dev/null");
    EXPECT_NE(out.find("non-writable"), std::string::npos) << out;
    EXPECT_NE(out.find("'manual'"), std::string::npos) << out;
  }
  ASSERT_EQ(Tarnwick("--unprotect --all", &said), 0) << said;
  EXPECT_EQ(RunCommand(env + "dconf read /system/proxy/mode"), "");
}

// What an administrator had in the same files before is there while the
// accounts are protected, and comes back byte for byte afterwards; so does a
// second account taken out before the last.
TEST_F(ProtectTest, AnAdministratorsFilesComeBackAsTheyWere) {
  IN_OWN_NAMESPACE();
  fs::create_directories(m_root / "etc/firefox/policies");
  fs::create_directories(m_root / "etc/xdg");
  fs::create_directories(m_root / "etc/dconf/db/local.d/locks");
  fs::create_directories(m_root / "etc/chromium/policies/managed");
  const std::string firefox =
      "{\"policies\": {\"DisableTelemetry\": true,\r\n \"Proxy\": {\"Mode\": \"none\"}}}";
  WriteFile(m_root / "etc/firefox/policies/policies.json", firefox);
  WriteFile(m_root / "etc/xdg/kioslaverc",
            "[General]\r\nKey=1\r\n[Proxy Settings]\r\nProxyType=0\r\n[Other]\nx=y");
  WriteFile(m_root / "etc/dconf/profile/user", "user-db:user\nsystem-db:site");
  WriteFile(m_root / "etc/dconf/db/local.d/00-site", "[org/example]\nkey=1\n");
  WriteFile(m_root / "etc/dconf/db/local.d/locks/00-site", "/org/example/key\n");
  ASSERT_EQ(RunShell("dconf update " + (m_root / "etc/dconf/db").string()), 0);
  WriteFile(m_root / "etc/chromium/policies/managed/site.json", "{\"HomepageLocation\": \"x\"}\n");
  ASSERT_EQ(RunShell("chmod 640 " + (m_root / "etc/xdg/kioslaverc").string()), 0);
  const auto before = Snapshot();

  std::string said;
  ASSERT_EQ(Tarnwick("--protect nobody " + std::to_string(kChildUid), &said), 0) << said;
  const std::string policies = ReadFile(m_root / "etc/firefox/policies/policies.json");
  EXPECT_NE(policies.find("DisableTelemetry"), std::string::npos) << policies;
  EXPECT_NE(policies.find("127.0.0.1:3130"), std::string::npos) << policies;
  EXPECT_EQ(RunCommand("cat " + (m_root / "etc/dconf/profile/user").string()),
            "user-db:user\nsystem-db:site\nsystem-db:local\n");
  std::string listed;
  EXPECT_EQ(Tarnwick("--protect", &listed), 0);
  EXPECT_NE(listed.find("protected: nobody (uid 65534)"), std::string::npos) << listed;
  EXPECT_NE(listed.find("protected: " + std::to_string(kChildUid)), std::string::npos) << listed;
  EXPECT_NE(RunCommand("nft list table inet ombrel").find("65534"), std::string::npos);

  // One taken out: the other stays protected, by its uid.
  ASSERT_EQ(Tarnwick("--unprotect 65534", &said), 0) << said;
  const std::string table = RunCommand("nft list table inet ombrel");
  EXPECT_EQ(table.find("65534"), std::string::npos) << table;
  EXPECT_NE(table.find(std::to_string(kChildUid)), std::string::npos) << table;
  StartOrigin("127.0.0.1", 80);
  int status = 0;
  Curl(kChildUid, "http://127.0.0.1/", "", &status);
  EXPECT_EQ(status, 7);
  EXPECT_NE(Curl(65534, "http://127.0.0.1/").find(kOriginPage), std::string::npos);
  ASSERT_EQ(Tarnwick("--unprotect " + std::to_string(kChildUid), &said), 0) << said;
  ExpectSame(before, Snapshot());
}

// Firefox reads /etc's policy file alone once it exists: one made there
// carries the installation's own policies, and goes again at the end.
TEST_F(ProtectTest, FirefoxsInstallationPoliciesAreCarriedOver) {
  IN_OWN_NAMESPACE();
  const fs::path distribution = m_root / "usr/lib/firefox-esr/distribution/policies.json";
  fs::create_directories(distribution.parent_path());
  WriteFile(distribution, "{\"policies\": {\"DisableAppUpdate\": true}}\n");
  const auto before = Snapshot();
  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  const std::string made = ReadFile(m_root / "etc/firefox/policies/policies.json");
  EXPECT_NE(made.find("DisableAppUpdate"), std::string::npos) << made;
  EXPECT_NE(made.find("\"Locked\": true"), std::string::npos) << made;
  ASSERT_EQ(Tarnwick("--unprotect --all", &said), 0) << said;
  ExpectSame(before, Snapshot());
}

// With [Protect] Strict=1 nothing but loopback and DNS leaves for them: a
// datagram to an address beyond the machine is refused, DNS to it is not.
TEST_F(ProtectTest, StrictRefusesEveryPortButDns) {
  IN_OWN_NAMESPACE();
  // A link beyond the machine: what is sent to 10.71.0.2 leaves through it.
  ASSERT_EQ(RunShell("ip link add ombrel0 type veth peer name ombrel1 && "
                     "ip addr add 10.71.0.1/24 dev ombrel0 && ip link set ombrel0 up && "
                     "ip link set ombrel1 up"),
            0);
  std::string said;
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  EXPECT_TRUE(UdpSends(kChildUid, "10.71.0.2", 5000)) << "without Strict only the web's ports go";
  WriteIni("Strict=1\n");
  ASSERT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 0) << said;
  EXPECT_FALSE(UdpSends(kChildUid, "10.71.0.2", 5000));
  EXPECT_TRUE(UdpSends(kChildUid, "10.71.0.2", 53));
  EXPECT_TRUE(UdpSends(kOtherUid, "10.71.0.2", 5000));
  int status = 0;
  Curl(kChildUid, "http://10.71.0.2:2222/", "", &status);
  EXPECT_EQ(status, 7) << "refused at once, not after a time-out";
}

// What must not be done is refused before anything changes.
TEST_F(ProtectTest, RefusesWithoutChangingAnything) {
  IN_OWN_NAMESPACE();
  const auto before = Snapshot();
  const struct {
    const char* name;
    std::string args;
    std::string as;
    int status;
    const char* says;
  } kCases[] = {
      {"not root", "--protect " + std::to_string(kChildUid), AsUid(kOtherUid), 1, "as root"},
      {"no such account", "--protect no-such-account-here", "", 1, "no account"},
      {"root by name", "--protect root", "", 1, "root can't be protected"},
      {"root by uid", "--protect 0", "", 1, "root can't be protected"},
      {"the service's account", "--protect " + std::to_string(kServiceUid), "", 1,
       "filter service's own account"},
      {"a list in one argument", "--protect 64122,64123", "", 1, "no account name or uid"},
      {"unprotect without accounts", "--unprotect", "", 2, "needs the accounts"},
      {"unprotect one never protected", "--unprotect " + std::to_string(kChildUid), "", 0,
       "was not protected"},
  };
  for (const auto& row : kCases) {
    std::string said;
    EXPECT_EQ(Tarnwick(row.args, &said, row.as), row.status) << row.name << ": " << said;
    EXPECT_NE(said.find(row.says), std::string::npos) << row.name << ": " << said;
    ExpectSame(before, Snapshot());
  }
}

// Something on the service's port that refuses the reload: until the
// service reads the new account it relays it unfiltered, so that is a
// failure, though everything else is done.
TEST_F(ProtectTest, AReloadTheServiceRefusesIsAFailure) {
  IN_OWN_NAMESPACE();
  m_origins.push_back(std::make_unique<LocalHttpServer>(
      LocalHttpServer::FixedResponse(
          "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused"),
      "127.0.0.1", 3130));
  ASSERT_EQ(m_origins.back()->port(), 3130);
  std::string said;
  EXPECT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 1) << said;
  EXPECT_NE(said.find("did not take the reload"), std::string::npos) << said;
  int status = 0;
  Curl(kChildUid, "http://127.0.0.1/", "", &status);
  EXPECT_EQ(status, 7) << "the rules are in force all the same";
}

// A policy file that is no JSON is left alone and said; everything else is
// still done, and the last unprotect leaves the file as it was.
TEST_F(ProtectTest, AnUnreadablePolicyFileIsLeftAlone) {
  IN_OWN_NAMESPACE();
  fs::create_directories(m_root / "etc/firefox/policies");
  WriteFile(m_root / "etc/firefox/policies/policies.json", "{\"policies\": {,}");
  const auto before = Snapshot();
  std::string said;
  EXPECT_EQ(Tarnwick("--protect " + std::to_string(kChildUid), &said), 1) << said;
  EXPECT_NE(said.find("not valid JSON"), std::string::npos) << said;
  EXPECT_EQ(ReadFile(m_root / "etc/firefox/policies/policies.json"), "{\"policies\": {,}");
  EXPECT_TRUE(fs::exists(m_root / "etc/chromium/policies/managed/ombrel.json"));
  int status = 0;
  Curl(kChildUid, "http://127.0.0.1/", "", &status);
  EXPECT_EQ(status, 7);
  ASSERT_EQ(Tarnwick("--unprotect --all", &said), 0) << said;
  ExpectSame(before, Snapshot());
}

// nft takes every shape of the rules as they are written (checked, never
// loaded), and each names the accounts and nothing of another table.
TEST(ProtectRulesTest, NftTakesEveryShape) {
  if (geteuid() != 0) GTEST_SKIP() << "nft checks a ruleset through netlink: run as root";
  const std::string nft = fs::exists("/usr/sbin/nft") ? "/usr/sbin/nft" : platform::FindOnPath("nft");
  if (nft.empty()) GTEST_SKIP() << "nft (nftables) is needed";
  const fs::path file = fs::temp_directory_path() / ("ombrel-rules-" + std::to_string(getpid()));
  const struct {
    std::vector<uint32_t> uids;
    bool strict;
  } kShapes[] = {{{1001}, false}, {{1001, 1002, 4294967294u}, false}, {{1001}, true}};
  for (const auto& shape : kShapes) {
    const std::string rules = ProtectRuleset(shape.uids, shape.strict);
    WriteFile(file, rules);
    int status = -1;
    const std::string said = RunCommand(nft + " --check -f " + file.string() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << said << rules;
    for (uint32_t uid : shape.uids) {
      EXPECT_NE(rules.find(std::to_string(uid)), std::string::npos) << uid;
    }
    EXPECT_EQ(rules.find("flush ruleset"), std::string::npos);
    EXPECT_EQ(rules.find("oifname \"lo\" accept") != std::string::npos, shape.strict) << rules;
  }
  fs::remove(file);
}

TEST(ProtectStateTest, EveryByteReadsBackAsWritten) {
  CProtectState state;
  state.m_strOriginalAccounts = " alice , 1001";
  CSavedFile absent;
  absent.m_strPath = "/etc/with space/and\ttab";
  absent.m_bWritten = true;
  absent.m_strWritten = std::string("zero\0byte\r\n", 11);
  CSavedFile present;
  present.m_strPath = "/etc/xdg/kioslaverc";
  present.m_bExisted = true;
  present.m_strOriginal = "";
  present.m_owner = {7, 8, 0640};
  state.m_vecFiles = {absent, present};
  state.m_vecMadeFolders = {"/etc/a", "/etc/a/b"};
  CProtectState read;
  std::string error;
  ASSERT_TRUE(ParseProtectState(FormatProtectState(state), &read, &error)) << error;
  EXPECT_EQ(FormatProtectState(read), FormatProtectState(state));
  ASSERT_EQ(read.m_vecFiles.size(), 2u);
  EXPECT_EQ(read.m_vecFiles[0].m_strWritten, absent.m_strWritten);
  EXPECT_EQ(read.m_vecFiles[1].m_owner.mode, 0640u);
  EXPECT_EQ(read.m_strOriginalAccounts, " alice , 1001");

  // A record cut short or tampered with is no record: nothing would be put
  // back from it.
  const std::string good = FormatProtectState(state);
  const std::string firstFile = good.substr(0, good.find("\nfile ") + 1);
  for (const std::string& bad :
       {std::string(""), std::string("something else\n"), firstFile + "file b: 0 0 0 0 b: 1\n",
        firstFile + "file b:L2E= 2 0 0 0 b: 0 b:\n", firstFile + "file b:L2E= 0 0 0 9 b: 0 b:\n",
        firstFile + "folder b:!!!!\n", firstFile + "folder b:L2E\n", firstFile + "folder b:\n",
        firstFile + "unknown b:\n"}) {
    CProtectState untouched;
    untouched.m_strOriginalAccounts = "kept";
    EXPECT_FALSE(ParseProtectState(bad, &untouched, &error)) << bad;
    EXPECT_EQ(untouched.m_strOriginalAccounts, "kept");
  }
}

}  // namespace
