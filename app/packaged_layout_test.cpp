// The built tarnwick as a package installs it, under a prefix of the test's
// own: the program in <root>/usr/lib/ombrel/ with no ini file beside it,
// the defaults in <root>/usr/share/ombrel/ taken from the sources the
// package takes them from, and a user with a fresh configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/tarnwick_fixture.h"
#include "testing/test_client.h"

namespace tarnwick_testing {
namespace {

// Where the package's defaults come from, each with its name in
// share/ombrel/.
const char* const kDemoDefaults[] = {"white.txt",   "black.txt",      "black_url.txt",
                                     "danger.txt",  "danger_url.txt", "danger_img.txt",
                                     "blocked.gif", "inject.js"};

class PackagedLayoutTest : public TarnwickTest {
 protected:
  void SetUp() override {
    TarnwickTest::SetUp();
    const fs::path src(OMBREL_SOURCE_DIR);
    m_prog = m_root / "usr/lib/ombrel";
    m_share = m_root / "usr/share/ombrel";
    fs::create_directories(m_prog);
    fs::create_directories(m_share / "pages");
    fs::copy_file(TarnwickBinary(), m_prog / "tarnwick");
    fs::copy_file(src / "packaging/defaults/tarnwick.ini", m_share / "tarnwick.ini");
    for (const char* name : kDemoDefaults) fs::copy_file(src / "demo" / name, m_share / name);
    fs::copy(src / "demo/pages", m_share / "pages");
  }

  fs::path User(const std::string& name) const { return m_root / "cfg/ombrel" / name; }

  // The answer to a GET of `url` through the running proxy.
  std::string Get(const std::string& url) const {
    testing_support::TestClient client;
    if (!client.Connect(static_cast<uint16_t>(ListeningPort()))) return "(no connection)";
    const size_t hostStart = url.find("//") + 2;
    const std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    if (!client.Send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return "(not sent)";
    return client.ReadToClose(5000);
  }

  fs::path m_share;
};

TEST_F(PackagedLayoutTest, FirstStartMakesTheUsersConfigurationAndBlocksWithItsOwnPage) {
  ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
  ASSERT_GT(ListeningPort(), 0);
  EXPECT_EQ(ReadFile(User("tarnwick.ini")).substr(0, 3), kBom);
  for (const char* name : kDemoDefaults) {
    EXPECT_EQ(ReadFile(User(name)), ReadFile(m_share / name)) << name;
  }
  EXPECT_FALSE(fs::exists(m_prog / "tarnwick.ini")) << "nothing is written beside the program";
  EXPECT_EQ(ReadFile(m_prog / "err"), "");

  // example.com is on the default black list; the page is the proxy's own.
  const std::string blocked = Get("http://example.com/");
  EXPECT_EQ(blocked.compare(0, 13, "HTTP/1.1 302 "), 0) << blocked;
  const std::string location = "http://ombrel-page.invalid/block.html?list=black_host&";
  const size_t at = blocked.find("Location: " + location);
  ASSERT_NE(at, std::string::npos) << blocked;
  const std::string page = Get(blocked.substr(at + 10, blocked.find("\r\n", at) - at - 10));
  EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page;
  EXPECT_NE(page.find("the list of blocked sites (black.txt)"), std::string::npos) << page;
  EXPECT_NE(page.find("http://example.com/"), std::string::npos) << page;
}

// /usr/bin/tarnwick is a link into the program's folder: a command sent
// through it comes from the product's folder and may loosen the filter,
// while the same program copied anywhere else may not.
TEST_F(PackagedLayoutTest, TheLinkInBinIsTheProductsProgram) {
  fs::create_directories(m_root / "usr/bin");
  fs::create_symlink("../lib/ombrel/tarnwick", m_root / "usr/bin/tarnwick");
  fs::copy_file(TarnwickBinary(), m_root / "tmp/tarnwick");
  // A black host on this machine: let through, it reaches no one.
  fs::create_directories(m_root / "cfg/ombrel");
  WriteFile(User("black.txt"), "127.0.0.2\n");
  ASSERT_TRUE(StartProxy());
  ASSERT_GT(ListeningPort(), 0);
  const auto control = [this](const fs::path& program, const char* word) {
    return RunShell("cd " + m_root.string() + " && " + Env() + " " + program.string() +
                    " --control " + word + " >/dev/null 2>&1");
  };
  EXPECT_EQ(control(m_root / "tmp/tarnwick", "pause"), 1) << "a copy elsewhere is refused";
  EXPECT_NE(Get("http://127.0.0.2:9/").find(" 302 "), std::string::npos) << "still filtering";
  EXPECT_EQ(control(m_root / "usr/bin/tarnwick", "pause"), 0);
  EXPECT_EQ(Get("http://127.0.0.2:9/").find(" 302 "), std::string::npos) << "paused";
  EXPECT_EQ(control(m_root / "usr/bin/tarnwick", "resume"), 0);
}

TEST_F(PackagedLayoutTest, TheUsersEditsOutliveARestartAndNewDefaults) {
  ASSERT_TRUE(StartProxy());
  const int port = ListeningPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(10000));

  // The user keeps a black list of their own; an upgrade brings a new
  // default one. Both name hosts of this machine, which reach no one when
  // let through.
  WriteFile(User("black.txt"), "127.0.0.2\n");
  WriteFile(m_share / "black.txt", "example.com\n127.0.0.3\n");
  fs::remove(m_prog / "out");
  fs::remove(m_prog / "pid");
  ASSERT_TRUE(StartProxy());
  EXPECT_EQ(ReadFile(User("black.txt")), "127.0.0.2\n");
  EXPECT_NE(Get("http://127.0.0.2:9/").find(" 302 "), std::string::npos);
  EXPECT_EQ(Get("http://127.0.0.3:9/").find(" 302 "), std::string::npos);
}

TEST_F(PackagedLayoutTest, DefaultsThatCantBeReadEndTheStartWithOneLine) {
  fs::remove(m_share / "danger.txt");
  const int code = RunShell("cd " + m_prog.string() + " && " + Env() + " ./tarnwick >out 2>err");
  EXPECT_EQ(code, 4);
  const std::string err = ReadFile(m_prog / "err");
  EXPECT_NE(err.find((m_share / "danger.txt").string() + ": missing"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(ReadFile(m_prog / "out"), "");
  EXPECT_FALSE(fs::exists(User("tarnwick.ini")));
  EXPECT_FALSE(fs::exists(User("black.txt")));
}

// Before the first start --check reads the defaults, which the start would
// copy, and writes nothing.
TEST_F(PackagedLayoutTest, CheckBeforeTheFirstStartReadsTheDefaults) {
  const fs::path out = m_root / "check";
  const int code =
      RunShell("cd " + m_prog.string() + " && " + Env() + " ./tarnwick --check >" + out.string());
  const std::string report = ReadFile(out);
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("ini file: " + (m_share / "tarnwick.ini").string() +
                        " (the defaults: the first start copies them to " +
                        User("tarnwick.ini").string() + ")"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("pages folder: " + (m_share / "pages").string() + "/"), std::string::npos)
      << report;
  EXPECT_NE(report.find("no problem found"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(m_root / "cfg/ombrel/tarnwick.ini"));
}

}  // namespace
}  // namespace tarnwick_testing
