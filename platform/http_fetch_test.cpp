/*
 * Tests HttpGet and DownloadToFile against LocalHttpServer instances, each answering with one
 * fixed raw response built by Response. no_proxy is set during static initialization, before any
 * test runs. DownloadToFileTest gives each test its own folder, named from the random seed and the
 * test name. Names lists that folder to check that only the target file is left.
 */
#include "platform/http_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/local_http_server.h"

namespace {

using testing_support::LocalHttpServer;

// The test servers are local: a proxy from the developer's environment must
// not stand between them and the client.
[[maybe_unused]] const bool kLocalWithoutProxy = setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

class DownloadToFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir =
        std::filesystem::temp_directory_path() /
        ("http_fetch_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Any folder of the same name is removed first, so each test starts empty.
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The names in the folder, to see that no temporary file was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::filesystem::path m_dir;
};

std::string Response(const std::string& statusLine, const std::string& body) {
  // The Content-Length matches the body, so the client can tell that the response is complete.
  // Response("200 OK", "data") gives "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata".
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(DownloadToFileTest, WritesTheBytesOverAnOldFile) {
  std::string package(300000, '\0');
  // The values run 0 to 250 and repeat, NUL bytes included, over 300000 bytes.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i % 251);
  LocalHttpServer server(LocalHttpServer::FixedResponse(Response("200 OK", package)));
  // The name has a space and non-ASCII characters to show that the UTF-8 path is passed through as
  // it is.
  const std::filesystem::path target = m_dir / "pkg 包.7z";
  std::ofstream(target) << "older and longer content than nothing";

  long status = 0;
  ASSERT_TRUE(platform::DownloadToFile(server.Url("/soft_data/pkg.7z"), target.string(), &status));
  EXPECT_EQ(200, status);
  // Compared with == so that a mismatch doesn't print two 300000-byte strings.
  EXPECT_TRUE(ReadFile(target) == package);
  // The old, longer content is gone and no temporary file is left beside the target.
  EXPECT_EQ(std::vector<std::string>{"pkg 包.7z"}, Names());
}

TEST_F(DownloadToFileTest, FailureLeavesTheOldFile) {
  LocalHttpServer notFound(
      LocalHttpServer::FixedResponse(Response("404 Not Found", "<html>404</html>")));
  LocalHttpServer cutShort(
      LocalHttpServer::FixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial"));
  struct Case {
    const char* name;
    std::string url;
    long status;
  };
  const Case cases[] = {
      {"404", notFound.Url("/pkg.7z"), 404},
      {"body cut short", cutShort.Url("/pkg.7z"), 0},
      {"unresolvable name", "http://no-such-host.invalid/pkg.7z", 0},
  };
  const std::filesystem::path target = m_dir / "pkg.7z";
  for (const Case& c : cases) {
    std::ofstream(target, std::ios::trunc) << "old";
    // Starting at -1 shows that the function writes *status even when it fails.
    long status = -1;
    EXPECT_FALSE(platform::DownloadToFile(c.url, target.string(), &status)) << c.name;
    EXPECT_EQ(c.status, status) << c.name;
    EXPECT_EQ("old", ReadFile(target)) << c.name;
    EXPECT_EQ(std::vector<std::string>{"pkg.7z"}, Names()) << c.name;
  }
  // A target whose folder doesn't exist fails without writing anywhere.
  LocalHttpServer ok(LocalHttpServer::FixedResponse(Response("200 OK", "data")));
  EXPECT_FALSE(platform::DownloadToFile(ok.Url(), (m_dir / "missing" / "pkg.7z").string()));
}

TEST(HttpGetTest, RedirectOnlyWhenAsked) {
  LocalHttpServer target(LocalHttpServer::FixedResponse(Response("200 OK", "there")));
  // The 301 response carries a Location that points at the second server and a four-byte body of
  // its own.
  LocalHttpServer origin(LocalHttpServer::FixedResponse(
      "HTTP/1.1 301 Moved\r\nLocation: " + target.Url() + "\r\nContent-Length: 4\r\n\r\nhere"));
  std::string body;
  long status = 0;
  ASSERT_TRUE(platform::HttpGet(origin.Url(), &body, &status, /*followRedirects=*/false));
  // Without following, the redirect response itself is the result, so its body and its 301 status
  // are returned.
  EXPECT_EQ("here", body);
  EXPECT_EQ(301, status);
  ASSERT_TRUE(platform::HttpGet(origin.Url(), &body, &status, /*followRedirects=*/true));
  EXPECT_EQ("there", body);
  EXPECT_EQ(200, status);
}

}  // namespace
