// The system service's filtering by account, end to end: the real server on
// 127.0.0.1 in system mode (the snapshot's fields set directly), a real
// origin, and clients run as bare uids that exist nowhere else
// (setpriv --reuid --regid --clear-groups), so that the kernel's record of
// who opened each connection is what decides. Root only: no other account
// can start a client under another uid.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/proxy_config.h"
#include "platform/account.h"
#include "platform/net.h"
#include "platform/process.h"
#include "proxy/client_account.h"
#include "proxy/connect_tunnel.h"
#include "proxy/control_command.h"
#include "proxy/proxy_http_serv.h"
#include "support/file_util.h"
#include "testing/local_http_server.h"
#include "testing/test_client.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LocalConnection;
using testing_support::LocalHttpServer;
using testing_support::RunCommand;

const char kBlockUrl[] = "http://block.example/b";
const char kDangerUrl[] = "http://danger.example/d";
const char kOriginBody[] = "origin";

// Accounts of the test: none of them exists in the user database.
constexpr uint32_t kProtected = 48301;
constexpr uint32_t kOther = 48302;    // neither protected nor privileged
constexpr uint32_t kService = 48303;  // the service's own account
constexpr uint32_t kRoot = 0;

// A client that speaks raw bytes on one connection: each argument is sent
// ("\r\n" written as the 4 characters), then one answer is read (its head and
// a Content-Length body, or up to the close); prints "<status line>|<Location
// or body>" per answer.
const char kRawClient[] = R"(import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(5)
pending = b''
for part in sys.argv[2:]:
    s.sendall(part.replace('\\r\\n', '\r\n').encode('latin-1'))
    buf = pending
    try:
        while b'\r\n\r\n' not in buf:
            d = s.recv(65536)
            if not d: break
            buf += d
        head, _, body = buf.partition(b'\r\n\r\n')
        length, location = 0, b''
        for line in head.split(b'\r\n')[1:]:
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length': length = int(value)
            if name.strip().lower() == b'location': location = value.strip()
        while len(body) < length:
            d = s.recv(65536)
            if not d: break
            body += d
        pending = body[length:]
        body = body[:length]
    except socket.timeout:
        head, location, body = buf, b'', b''
    print((head.split(b'\r\n')[0] + b'|' + (location or body)).decode('latin-1'))
)";

bool CanRunAsOtherUids() {
  return platform::EffectiveUid() == 0 && !platform::FindOnPath("setpriv").empty();
}

class AccountFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRunAsOtherUids()) GTEST_SKIP() << "needs root and setpriv to run clients as other uids";
    m_dir = fs::temp_directory_path() /
            ("account_filter_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "home");
    // The clients run as other accounts: they read the script and write
    // their private HOME.
    fs::permissions(m_dir, fs::perms::all);
    fs::permissions(m_dir / "home", fs::perms::all);
    WriteStringToFile((m_dir / "client.py").string(), kRawClient, "wb");
    fs::permissions(m_dir / "client.py", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::others_read);
    m_config.m_strIniFile = (m_dir / "tarnwick.ini").string();
    m_config.m_strWorkIniFile = (m_dir / "work.ini").string();
    g_pConfig = &m_config;
    // The per-user rule must play no part: it would let every client loosen.
    m_server.SetProductClientCheckForTesting([](platform::SOCKET) { return true; });
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1"));
    ASSERT_NE(m_origin.port(), 0);
    for (const char* name : kNames) {
      platform::SetResolveOverrideForTesting(name, platform::InetAddr("127.0.0.1"));
    }
    Configure();
  }
  void TearDown() override {
    if (!CanRunAsOtherUids()) return;
    for (const char* name : kNames) platform::SetResolveOverrideForTesting(name, 0);
    m_server.Stop();
    g_pConfig = nullptr;
    fs::remove_all(m_dir);
  }

  // The lists, then the system mode's fields as the service's start sets
  // them: kProtected protected, kService the service's account, CONNECT to
  // 443 and the origin's port.
  void Configure() {
    std::string ini = "\xEF\xBB\xBF[Option]\r\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"BlackHostFile", "black.test"}, {"DangerHostFile", "danger.test"}};
    for (const auto& [key, content] : files) {
      const std::string path = (m_dir / (key + ".txt")).string();
      WriteStringToFile(path, content + "\n\n\n", "wb");
      ini += key + "=" + path + "\r\n";
    }
    ini += std::string("RedirectUrl=") + kBlockUrl + "\r\nDangerRedirectUrl=" + kDangerUrl +
           "\r\nallow_visit_danger=on\r\n";
    WriteStringToFile(m_config.m_strIniFile, ini, "wb");
    m_config.Load();
    SetSystemMode({kProtected}, {443, m_origin.port()});
  }

  void SetSystemMode(std::vector<uint32_t> protectedUids, std::vector<uint16_t> connectPorts) {
    CLockRerav guard(m_config.m_lock);
    m_config.m_bPaused = 0;
    CFilterLists& lists = m_config.m_lists;
    lists.m_bSystemMode = true;
    lists.m_vecProtectedUids = std::move(protectedUids);
    lists.m_vecConnectPorts = std::move(connectPorts);
    lists.m_nServiceUid = kService;
  }

  // A program run as `uid` (its own group, no other), with a private HOME.
  std::string As(uint32_t uid, const std::string& command) const {
    const std::string id = std::to_string(uid);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups env HOME=" +
           (m_dir / "home").string() + " XDG_CONFIG_HOME=" + (m_dir / "home").string() +
           " XDG_CACHE_HOME=" + (m_dir / "home").string() + " " + command;
  }

  // curl through the proxy as `uid`: "<http_connect> <code> <redirect>|<body>".
  std::string Curl(uint32_t uid, const std::string& url, const std::string& options = "") {
    const std::string out = RunCommand(
        As(uid, "curl -q -s --max-time 20 --noproxy '' --proxy http://127.0.0.1:" +
                    std::to_string(m_server.m_nPort) + " " + options +
                    " -w '|%{http_connect} %{http_code} %{redirect_url}' '" + url + "'") +
        " 2>&1");
    const size_t bar = out.rfind('|');
    if (bar == std::string::npos) return out;
    return out.substr(bar + 1) + "|" + out.substr(0, bar);
  }

  // The raw client as `uid`: one line per answer.
  std::string Raw(uint32_t uid, const std::vector<std::string>& parts) {
    std::string command = "/usr/bin/python3 " + (m_dir / "client.py").string() + " " +
                          std::to_string(m_server.m_nPort);
    for (const std::string& part : parts) command += " '" + part + "'";
    return RunCommand(As(uid, command) + " 2>&1");
  }

  std::string At(const char* host) const {
    return std::string(host) + ":" + std::to_string(m_origin.port());
  }
  std::string Url(const char* host, const std::string& path = "/page") const {
    return "http://" + At(host) + path;
  }

  static constexpr const char* kNames[] = {"allowed.test", "black.test", "danger.test"};

  fs::path m_dir;
  CProxyConfig m_config;
  CProxyHttpServ m_server;
  // Answers every request of a kept connection, so that a client's later
  // heads go through the same tunnel.
  LocalHttpServer m_origin{[](LocalConnection& connection) {
    std::string head, body;
    while (connection.ReadRequest(&head, &body)) {
      if (!connection.Write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n") +
                            kOriginBody)) {
        return;
      }
    }
  }};
};

TEST_F(AccountFilterTest, ProtectedAccountsAreFilteredOthersAreNot) {
  const std::string danger = std::string(kDangerUrl) + "?allow_visit_danger=on&";
  const struct {
    const char* name;
    uint32_t uid;
    std::string url;
    std::string options;
    std::string expected;  // the start of Curl's answer
  } cases[] = {
      {"protected: black host", kProtected, Url("black.test"), "",
       std::string("000 302 ") + kBlockUrl + "|"},
      {"protected: danger host", kProtected, Url("danger.test"), "", "000 302 " + danger},
      {"protected: allowed host", kProtected, Url("allowed.test"), "", "000 200 |origin"},
      {"protected: CONNECT to port 22", kProtected, "http://allowed.test:22/", "-p",
       "403 000 |"},
      {"protected: CONNECT to a listed port, black host", kProtected, Url("black.test"), "-p",
       "403 000 |"},
      {"protected: CONNECT to a listed port", kProtected, Url("allowed.test"), "-p",
       "200 200 |origin"},
      {"unprotected: black host", kOther, Url("black.test"), "", "000 200 |origin"},
      {"unprotected: danger host", kOther, Url("danger.test"), "", "000 200 |origin"},
      {"unprotected: CONNECT to a black host on any port", kOther, Url("black.test"), "-p",
       "200 200 |origin"},
      {"root is not protected", kRoot, Url("black.test"), "", "000 200 |origin"},
      {"the page host is answered for everyone", kOther,
       "http://ombrel-page.invalid:" + std::to_string(m_origin.port()) + "/", "", "000 "},
  };
  for (const auto& c : cases) {
    const std::string answer = Curl(c.uid, c.url, c.options);
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << c.name << ": " << answer;
  }
  // Nothing of the proxy's own answers went to the origin for the page host.
  EXPECT_EQ(Curl(kOther, "http://ombrel-page.invalid/").find("origin"), std::string::npos);
}

TEST_F(AccountFilterTest, HeadsInsideATunnelAreTheConnectionsAccount) {
  // A media path: passed through, not relayed, so the connection stays a
  // tunnel to the origin for the heads after it.
  const std::string allowed = "GET " + Url("allowed.test", "/a.png") + " HTTP/1.1\\r\\nHost: " +
                              At("allowed.test") + "\\r\\n\\r\\n";
  const std::string black =
      "GET " + Url("black.test") + " HTTP/1.1\\r\\nHost: " + At("black.test") + "\\r\\n\\r\\n";
  const std::string connect = "CONNECT " + At("allowed.test") + " HTTP/1.1\\r\\nHost: " +
                              At("allowed.test") + "\\r\\n\\r\\n";
  const std::string blackInside =
      "GET /page HTTP/1.1\\r\\nHost: " + At("black.test") + "\\r\\n\\r\\n";
  const std::string ok = "HTTP/1.1 200 OK|origin\n";
  const std::string blocked = std::string("HTTP/1.1 302 Moved Temporarily|") + kBlockUrl + "\n";
  const std::string established = "HTTP/1.1 200 Connection established|\n";
  const struct {
    const char* name;
    uint32_t uid;
    std::vector<std::string> parts;
    std::string expected;
  } cases[] = {
      {"protected: a black head after an allowed one", kProtected, {allowed, black},
       ok + blocked},
      {"unprotected: the same connection", kOther, {allowed, black}, ok + ok},
      {"protected: a black head inside a CONNECT tunnel", kProtected, {connect, blackInside},
       established + blocked},
      {"unprotected: inside a CONNECT tunnel", kOther, {connect, blackInside}, established + ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raw(c.uid, c.parts), c.expected) << c.name;
  }
}

TEST_F(AccountFilterTest, OnlyRootAndTheServiceMayLoosen) {
  const std::string own = "http://127.0.0.1:" + std::to_string(m_server.m_nPort);
  const std::string pause = "http://" + ControlHostName("pause") + "/";
  const struct {
    const char* name;
    uint32_t uid;
    bool carriedOut;
  } accounts[] = {
      {"protected", kProtected, false},
      {"unprotected", kOther, false},
      {"the service's account", kService, true},
      {"root", kRoot, true},
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.name);
    const std::string refused = "000 403 |Refused";
    // pause through the proxy, /quit on the own address (not through it).
    const std::string paused = Curl(a.uid, pause);
    EXPECT_EQ(paused.substr(0, a.carriedOut ? 13 : refused.size()),
              a.carriedOut ? "000 200 |paus" : refused)
        << paused;
    {
      CLockRerav guard(m_config.m_lock);
      EXPECT_EQ(m_config.m_bPaused, a.carriedOut ? 1 : 0);
      m_config.m_bPaused = 0;
    }
    const std::string quit =
        RunCommand(As(a.uid, "curl -q -s --max-time 20 --noproxy '*' -w ' %{http_code}' '" + own +
                                 "/quit'"));
    EXPECT_NE(quit.find(a.carriedOut ? "QUIT" : "Refused"), std::string::npos) << quit;
    EXPECT_EQ(quit.substr(quit.size() - 3), a.carriedOut ? "200" : "403") << quit;
  }
}

TEST_F(AccountFilterTest, AccountListChangesApplyToNewConnections) {
  ASSERT_EQ(Curl(kOther, Url("black.test")).substr(0, 15), "000 200 |origin");
  SetSystemMode({kProtected, kOther}, {443});
  EXPECT_EQ(Curl(kOther, Url("black.test")).substr(0, 8), "000 302 ");
  EXPECT_EQ(Curl(kOther, Url("allowed.test"), "-p").substr(0, 4), "403 ")
      << "the origin's port left the CONNECT ports";
  SetSystemMode({kOther}, {443});
  EXPECT_EQ(Curl(kProtected, Url("black.test")).substr(0, 15), "000 200 |origin");
}

// The per-user proxy ignores every account field: the snapshot's lists
// apply to all clients and CONNECT reaches any port.
TEST_F(AccountFilterTest, PerUserModeAsksNoAccount) {
  {
    CLockRerav guard(m_config.m_lock);
    m_config.m_lists.m_bSystemMode = false;
  }
  EXPECT_EQ(Curl(kOther, Url("black.test")).substr(0, 8), "000 302 ");
  EXPECT_EQ(Curl(kProtected, Url("allowed.test"), "-p").substr(0, 15), "200 200 |origin");
}

}  // namespace

// The rules on their own, without a server: who is filtered and who may
// loosen, for every kind of account.
TEST(ClientAccountRulesTest, Table) {
  CFilterLists system;
  system.m_bSystemMode = true;
  system.m_vecProtectedUids = {1000, 1001, 1005};
  system.m_nServiceUid = 120;
  CFilterLists perUser = system;
  perUser.m_bSystemMode = false;
  const struct {
    const char* name;
    const CFilterLists& lists;
    CAccount account;
    bool filtered;
    bool mayLoosen;
  } cases[] = {
      {"protected", system, {true, 1001}, true, false},
      {"first protected", system, {true, 1000}, true, false},
      {"last protected", system, {true, 1005}, true, false},
      {"between protected uids", system, {true, 1003}, false, false},
      {"unknown account: fail closed", system, {false, 0}, true, false},
      {"unknown account holding the service's uid", system, {false, 120}, true, false},
      {"root", system, {true, 0}, false, true},
      {"the service", system, {true, 120}, false, true},
      {"per-user: everyone filtered", perUser, {true, 1003}, true, false},
      {"per-user: root decides nothing", perUser, {true, 0}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFilteredAccount(c.account, c.lists), c.filtered) << c.name;
    EXPECT_EQ(MayLoosenAsAccount(c.account, c.lists), c.mayLoosen) << c.name;
  }
  CFilterLists rootProtected = system;
  rootProtected.m_vecProtectedUids = {0};
  EXPECT_TRUE(IsFilteredAccount({true, 0}, rootProtected));
}

// The CONNECT port rule: filtered clients of the system service only.
TEST(ClientAccountRulesTest, ConnectPorts) {
  CFilterLists lists;
  lists.m_bSystemMode = true;
  lists.m_vecConnectPorts = {443, 8443};
  CFilterLists perUser = lists;
  perUser.m_bSystemMode = false;
  const struct {
    const char* target;
    const CFilterLists& lists;
    bool unfiltered;
    EConnectOutcome outcome;
  } cases[] = {
      {"ok.test:443", lists, false, ECO_TUNNEL},
      {"ok.test:8443", lists, false, ECO_TUNNEL},
      {"ok.test:22", lists, false, ECO_REFUSE},
      {"ok.test:80", lists, false, ECO_REFUSE},
      {"ok.test:22", lists, true, ECO_TUNNEL},
      {"ok.test:22", perUser, false, ECO_TUNNEL},
      {"ombrel-page.invalid:80", lists, false, ECO_PAGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideConnect(c.target, 3128, &c.lists, c.unfiltered).m_eOutcome, c.outcome)
        << c.target << (c.unfiltered ? " unfiltered" : "");
  }
}
