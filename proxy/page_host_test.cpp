// The page host through the real proxy: the installation's own block and
// danger pages (demo/pages, which the package ships too) served from a
// pages folder beside files that must never leave it, the redirects that
// lead there, the danger page's link clicked by a client outside the
// product, and the page host reached inside tunnels and over intercepted
// TLS.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "config/proxy_config.h"
#include "platform/net.h"
#include "proxy/product_page.h"
#include "proxy/proxy_http_serv.h"
#include "proxy/request_decision.h"
#include "support/file_util.h"
#include "support/string_util.h"
#include "support/text_convert.h"
#include "testing/local_http_server.h"
#include "testing/test_client.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Exchange;
using testing_support::LocalHttpServer;
using testing_support::RunCommand;

// Written into every file that must never be served. The tests then check that no reply holds this
// text.
const char kIniSecret[] = "SECRET-INI-CONTENT";

// The value of header `name` in a raw reply; empty when none.
std::string HeaderOf(const std::string& reply, const std::string& name) {
  // Searching for "\r\nName: " means the name must start a header line, and the search is
  // case-sensitive. A match past the first blank line is body text and is ignored. With no blank
  // line at all, find gives npos and every match counts.
  const size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return {};
  // The 4 is the two bytes of "\r\n" plus the two of ": ". For "HTTP/1.1 302 Found\r\nLocation:
  // /x\r\n\r\n" and "Location", the value is "/x".
  const size_t start = at + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// Everything after the first blank line; empty when the reply never ended its head.
std::string BodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The knobs Configure writes. The defaults are: visiting danger allowed, not paused, no TLS
// interception, and only black.test blocked. Cases fill the fields in order, so {"off"} changes
// only allow, and {"on", false, false, "a\nb"} sets the black host list.
struct Settings {
  std::string allow = "on";
  bool paused = false;
  bool intercept = false;
  std::string black = "black.test";
};

class PageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so each test has its own. remove_all first
    // clears whatever an earlier run left.
    m_dir = fs::temp_directory_path() /
            ("pagehost_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "pages" / "sub");
    // The pages are copied from the source tree's demo/pages, so the tests check the pages that
    // are shipped.
    const char* source = std::getenv("OMBREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run under ctest, which names the source folder";
    for (const char* page : {"block.html", "danger.html"}) {
      fs::copy_file(fs::path(source) / "demo" / "pages" / page, m_dir / "pages" / page);
    }
    // Beside the pages: what a path trick would be after.
    WriteStringToFile((m_dir / "tarnwick.ini").string(), kIniSecret, "wb");
    WriteStringToFile((m_dir / "pages" / "style.css").string(), "p{color:red}", "wb");
    WriteStringToFile((m_dir / "pages" / "private.html").string(), kIniSecret, "wb");
    // Readable by its owner only. The page host serves only world-readable files, so this page
    // must be refused even though .html is a served kind.
    fs::permissions(m_dir / "pages" / "private.html",
                    fs::perms::owner_read | fs::perms::owner_write);
    // A file in a subfolder: a page path holds one name and no further "/".
    WriteStringToFile((m_dir / "pages" / "sub" / "x.html").string(), kIniSecret, "wb");
    // An extension that is not among the page kinds.
    WriteStringToFile((m_dir / "pages" / "notes.key").string(), kIniSecret, "wb");
    for (const char* name : {"black.test", "danger.test"}) {
      platform::SetResolveOverrideForTesting(name, platform::InetAddr("127.0.0.1"));
    }
    m_config.m_strIniFile = (m_dir / "tarnwick.ini").string();
    m_config.m_strWorkIniFile = (m_dir / "work.ini").string();
    m_config.m_strPagesDir = (m_dir / "pages").string() + "/";
    // The proxy is given this configuration through the global pointer. TearDown clears it before
    // m_config goes away.
    g_pConfig = &m_config;
    // Every client here is a browser, never one of the product's programs.
    m_server.SetProductClientCheckForTesting([](platform::SOCKET) { return false; });
    // The CA is made in the test folder; InterceptedTlsLeadsToThePageHost reads ca/ca.pem from
    // there.
    m_server.SetCaDirForTesting((m_dir / "ca").string() + "/");
    // Port 0 lets the system pick one; the tests then connect to m_server.m_nPort.
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1"));
    ASSERT_NE(m_origin.port(), 0);
  }
  // Stops the server first, then drops the resolve overrides (0 as the address) and the
  // configuration pointer, then removes the folder.
  void TearDown() override {
    m_server.Stop();
    for (const char* name : {"black.test", "danger.test"}) {
      platform::SetResolveOverrideForTesting(name, 0);
    }
    g_pConfig = nullptr;
    fs::remove_all(m_dir);
  }

  void Configure(const Settings& settings) {
    // Each list file gets its content plus trailing empty lines, and the ini names its path. Both
    // redirect URLs point at the page host.
    std::string ini = "\xEF\xBB\xBF[Option]\r\n";
    const std::map<std::string, std::string> lists = {{"BlackHostFile", settings.black},
                                                      {"BlackUrlFile", "/forbidden"},
                                                      {"DangerHostFile", "danger.test"}};
    for (const auto& [key, content] : lists) {
      WriteStringToFile((m_dir / (key + ".txt")).string(), content + "\n\n\n", "wb");
      ini += key + "=" + (m_dir / (key + ".txt")).string() + "\r\n";
    }
    ini += std::string("RedirectUrl=http://") + kPageHost + "/block.html\r\n" +
           "DangerRedirectUrl=http://" + kPageHost + "/danger.html\r\n" +
           "allow_visit_danger=" + settings.allow + "\r\n" +
           "[Https]\r\nIntercept=" + (settings.intercept ? "1" : "0") + "\r\n";
    WriteStringToFile(m_config.m_strIniFile, ini, "wb");
    m_config.Load();
    {
      // Under the configuration's lock: pausing is set directly. Temporary white and danger hosts
      // are cleared so that a link clicked in one case or test opens nothing in the next.
      CLockRerav guard(m_config.m_lock);
      m_config.m_bPaused = settings.paused ? 1 : 0;
      m_config.m_lists.m_setTmpWhiteHost.Clear();
      m_config.m_lists.m_setTmpDangerHost.Clear();
    }
    // Applies the Intercept value just loaded.
    m_server.UpdateInterception();
  }

  // A request line only, in the absolute form a proxy receives and with no Host header. Returns
  // the raw reply.
  std::string Get(const std::string& url, const std::string& method = "GET") {
    return Exchange(m_server.m_nPort, method + " " + url + " HTTP/1.1\r\n\r\n");
  }
  // The page a refused `url` is redirected to, fetched through the proxy as
  // a browser follows the redirect.
  std::string Follow(const std::string& url, std::string* location = nullptr) {
    const std::string redirect = Get(url);
    const std::string to = HeaderOf(redirect, "Location");
    if (location != nullptr) *location = to;
    // Without a Location, returns text beginning "no redirect: " so a failed expectation shows the
    // reply.
    if (to.empty()) return "no redirect: " + redirect;
    return Get(to);
  }
  std::string DangerUrl(const std::string& path) const {
    return "http://danger.test:" + std::to_string(m_origin.port()) + path;
  }

  fs::path m_dir;
  CProxyConfig m_config;
  CProxyHttpServ m_server;
  // Answers a request that arrives, and nothing else.
  LocalHttpServer m_origin{[](testing_support::LocalConnection& connection) {
    std::string head, body;
    if (connection.ReadRequest(&head, &body)) {
      // The Content-Length 13 is the length of "origin served". Tests look for that text, or count
      // connections to prove none was made.
      connection.Write(
          "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\norigin served");
    }
    connection.Close();
  }};
};

// Only a redirect whose host is the page host gets "list=" and the encoded URL appended. The host
// may be in any case, with a final dot or on any port. An existing query gets "&", a bare "?" gets
// nothing extra, and a fragment stays last. A longer host ending in ".example" is another host and
// is left alone.
TEST(BlockLocationTest, OnlyThePageHostIsToldTheListAndUrl) {
  const struct {
    const char* redirect;
    const char* expect;
  } cases[] = {
      {"http://block.example/b", "http://block.example/b"},
      {"http://127.0.0.1:8765/block.html?x=1", "http://127.0.0.1:8765/block.html?x=1"},
      {"", ""},
      {"http://ombrel-page.invalid/block.html",
       "http://ombrel-page.invalid/block.html?list=black_url&http%3A%2F%2Fa%2Etest%2F%3Fq%3D1%26r"},
      {"http://OMBREL-Page.invalid.:81/b.html?lang=en#top",
       "http://OMBREL-Page.invalid.:81/b.html?lang=en&list=black_url&"
       "http%3A%2F%2Fa%2Etest%2F%3Fq%3D1%26r#top"},
      {"http://ombrel-page.invalid/b.html?",
       "http://ombrel-page.invalid/b.html?list=black_url&http%3A%2F%2Fa%2Etest%2F%3Fq%3D1%26r"},
      {"http://ombrel-page.invalid.example/b", "http://ombrel-page.invalid.example/b"},
  };
  for (const auto& c : cases) {
    CFilterLists lists;
    lists.m_strRedirectUrl = c.redirect;
    EXPECT_EQ(BlockLocation(lists, kBlockListUrl, "http://a.test/?q=1&r"), c.expect) << c.redirect;
  }
}

// Values are HTML-escaped and never expanded again, so V's "{{URL}}" stays literal. "#" shows a
// section for a non-empty value and "^" for an empty one, and a hidden outer section hides what is
// inside it. Unknown names write nothing. An unclosed section drops the rest, and a "{{" with no
// "}}" is copied as text.
TEST(PageTemplateTest, ValuesAreEscapedAndSectionsFollowThem) {
  const std::map<std::string, std::string> values = {
      {"URL", "http://x/\"><script>alert('&')</script>"}, {"LIST", ""}, {"V", "{{URL}}"}};
  const struct {
    const char* page;
    const char* expect;
  } cases[] = {
      {"<a href=\"{{URL}}\">",
       "<a href=\"http://x/&quot;&gt;&lt;script&gt;alert(&#39;&amp;&#39;)"
       "&lt;/script&gt;\">"},
      {"[{{#LIST}}on {{LIST}}{{/LIST}}{{^LIST}}none{{/LIST}}]", "[none]"},
      {"[{{#URL}}a{{#LIST}}b{{/LIST}}c{{/URL}}]", "[ac]"},
      {"[{{#MISSING}}x{{/MISSING}}{{MISSING}}{{lower}}]", "[]"},
      {"[{{V}}]", "[{{URL}}]"},
      {"[{{#LIST}}unclosed", "["},
      {"[{{/URL}}{{ unterminated", "[{{ unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillPageTemplate(c.page, values), c.expect) << c.page;

  // The first "list=" value and the first part without "=" give the list and the URL. "+" becomes
  // a space, "%zz" is not hex and stays, and "lang=en" and the later "x" are ignored.
  const CPageQuery query = ReadPageQuery("list=black_host&lang=en&http%3A%2F%2Fa%2F%3Fb+c%zz&x");
  EXPECT_EQ(query.m_strList, "black_host");
  EXPECT_EQ(query.m_strUrl, "http://a/?b c%zz");
}

TEST_F(PageHostTest, BlockPageSaysWhichListAndEscapesTheUrl) {
  Configure({});
  const struct {
    const char* name;
    std::string url;
    std::string location;
    std::string list;
  } cases[] = {
      {"a black host", "http://black.test/a?q=<script>alert(\"x\")</script>",
       "http://ombrel-page.invalid/block.html?list=black_host&http%3A%2F%2Fblack%2Etest%2Fa%3Fq%3D"
       "%3Cscript%3Ealert%28%22x%22%29%3C%2Fscript%3E",
       "the list of blocked sites (BlackHostFile.txt)"},
      {"a black URL", "http://open.test/forbidden?'<b>'",
       "http://ombrel-page.invalid/block.html?list=black_url&http%3A%2F%2Fopen%2Etest%2Fforbidden"
       "%3F%27%3Cb%3E%27",
       "the list of blocked addresses (BlackUrlFile.txt)"},
  };
  // For each refusal: the Location carries the list and the encoded URL, and the page is 200 HTML
  // with no-store. It names the list and its file, and holds no raw markup from the URL and no
  // unfilled tag.
  for (const auto& c : cases) {
    std::string location;
    const std::string page = Follow(c.url, &location);
    EXPECT_EQ(location, c.location) << c.name;
    EXPECT_EQ(page.find("HTTP/1.1 200 OK\r\n"), 0u) << c.name << page;
    EXPECT_EQ(HeaderOf(page, "Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(HeaderOf(page, "Cache-Control"), "no-store") << c.name;
    EXPECT_NE(page.find("It is on " + c.list + "."), std::string::npos) << c.name << page;
    const std::string body = BodyOf(page);
    EXPECT_EQ(body.find("<script"), std::string::npos) << c.name << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos) << c.name << body;
    EXPECT_EQ(body.find("{{"), std::string::npos) << c.name << body;
  }
  // The URL shown on the page is escaped, quotes included.
  EXPECT_NE(Follow(cases[0].url).find("a?q=&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"),
            std::string::npos);
  // The way back is the page the browser came from, when that is a web page
  // of another host.
  const struct {
    const char* referer;
    const char* back;  // the link, or none
  } referers[] = {
      {"http://kids.test/games?a=1&b=2", "href=\"http://kids.test/games?a=1&amp;b=2\""},
      {"javascript:alert(1)", nullptr},
      {"http://ombrel-page.invalid/block.html", nullptr},
  };
  for (const auto& r : referers) {
    // Origin form with a Host header, as a browser asks once it follows the redirect.
    const std::string page = Exchange(m_server.m_nPort,
                                      "GET /block.html HTTP/1.1\r\nHost: ombrel-page.invalid\r\n"
                                      "Referer: " +
                                          std::string(r.referer) + "\r\n\r\n");
    // A way back is offered only for an http(s) referer of another host. Its "&" is written as
    // "&amp;" in the href.
    EXPECT_EQ(page.find("Go back to the page you came from") != std::string::npos,
              r.back != nullptr)
        << r.referer << page;
    if (r.back != nullptr) {
      EXPECT_NE(page.find(r.back), std::string::npos) << page;
    }
  }
  // A list word the proxy never sends names no list.
  const std::string made = Get("http://ombrel-page.invalid/block.html?list=%3Ci%3E&http%3A%2F%2Fa");
  EXPECT_EQ(made.find("It is on"), std::string::npos) << made;
  EXPECT_EQ(made.find("<i>"), std::string::npos) << made;
}

TEST_F(PageHostTest, DangerPageOffersTheVisitLinkOnlyWhenItWorks) {
  const std::string url = DangerUrl("/x?a=1&b=\"<i>");
  // Built the way the page host builds VISIT_URL; the escaped form below is how it must appear in
  // the href.
  const std::string link = "http://ombrel-ctl-tmp_white.invalid/?" + url;
  std::string escapedLink = link;
  ReplaceAll(&escapedLink, "&", "&amp;");
  ReplaceAll(&escapedLink, "\"", "&quot;");
  ReplaceAll(&escapedLink, "<", "&lt;");
  ReplaceAll(&escapedLink, ">", "&gt;");

  Configure({"off"});
  std::string location;
  std::string page = Follow(url, &location);
  // With visiting off, the redirect says so in its query.
  EXPECT_EQ(location.find("http://ombrel-page.invalid/danger.html?allow_visit_danger=off&http%3A"),
            0u)
      << location;
  EXPECT_EQ(page.find("ombrel-ctl-tmp_white"), std::string::npos) << page;
  EXPECT_NE(page.find("not allowed"), std::string::npos) << page;
  // A page address that claims "on" changes nothing while the proxy says off.
  ReplaceAll(&location, "=off&", "=on&");
  // The link depends on the proxy's own settings, so editing the word in the address shows no
  // link.
  EXPECT_EQ(Get(location).find("ombrel-ctl-tmp_white"), std::string::npos);

  Configure({"on"});
  page = Follow(url);
  ASSERT_NE(page.find("href=\"" + escapedLink + "\""), std::string::npos) << page;
  EXPECT_EQ(BodyOf(page).find("<i>"), std::string::npos) << page;
  // Seeing the page opens nothing: the danger URL is still redirected.
  EXPECT_EQ(Get(url).find("HTTP/1.1 302"), 0u) << "not open before the link is followed";
  // The browser follows the link as written: the proxy lets the host past
  // the danger list and sends it on to the URL.
  const std::string clicked = Get(link);
  EXPECT_EQ(clicked.find("HTTP/1.1 302"), 0u) << clicked;
  EXPECT_EQ(HeaderOf(clicked, "Location"), url);
  // After the click, the host is let past the danger list and the origin answers.
  EXPECT_NE(Get(url).find("origin served"), std::string::npos);
}

TEST_F(PageHostTest, ACraftedDangerPageForABlackHostGainsNothing) {
  // black.test is on the black host list and also served as a danger host.
  Configure({"on", false, false, "black.test\ndanger.test"});
  const std::string black = "http://black.test:" + std::to_string(m_origin.port()) + "/";
  // A hand-made danger page that claims visiting is on still shows no link, because the host is
  // black.
  const std::string page =
      Get("http://ombrel-page.invalid/danger.html?allow_visit_danger=on&" + UrlEncode(black));
  EXPECT_EQ(page.find("HTTP/1.1 200"), 0u) << page;
  EXPECT_EQ(page.find("ombrel-ctl-tmp_white"), std::string::npos) << page;
  // The link written by hand is judged by the proxy alone.
  EXPECT_EQ(Get("http://ombrel-ctl-tmp_white.invalid/?" + black).find("HTTP/1.1 403"), 0u);
  EXPECT_EQ(Get(black).find("HTTP/1.1 302"), 0u);
  // The origin was never contacted by any of the requests above.
  EXPECT_EQ(m_origin.ConnectionCount(), 0);
}

TEST_F(PageHostTest, ThePageHostIsAnsweredWhateverTheListsSay) {
  const std::string head = "GET /block.html HTTP/1.1\r\nHost: ombrel-page.invalid\r\n\r\n";
  // 12 is the length of "p{color:red}".
  const std::string css =
      "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\n"
      "Content-Length: 12\r\nCache-Control: no-store\r\n";
  const struct {
    const char* name;
    Settings settings;
    std::string stream;
    std::string start;     // the reply starts with it
    std::string contains;  // and holds it
  } cases[] = {
      {"paused",
       {"on", true},
       "GET http://ombrel-page.invalid/block.html HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK",
       "This page is blocked"},
      {"the page host black-listed, on another port",
       {"on", false, false, "ombrel-page.invalid\ninvalid"},
       "GET http://ombrel-page.invalid:8080/danger.html HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK",
       "This site may be dangerous"},
      {"named by Host, in capitals and with a final dot",
       {},
       "GET /style.css HTTP/1.1\r\nHost: OMBREL-PAGE.invalid.\r\n\r\n",
       css,
       "p{color:red}"},
      {"HEAD: the length, no body",
       {},
       "HEAD /style.css HTTP/1.1\r\nHost: ombrel-page.invalid\r\n\r\n",
       css,
       "Connection: close\r\n\r\n"},
      {"another method",
       {},
       "POST /block.html HTTP/1.1\r\nHost: ombrel-page.invalid\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET, HEAD"},
      {"a head inside a pass-through tunnel, after an allowed request",
       {"on", true},
       "GET " + DangerUrl("/") + " HTTP/1.1\r\n\r\n" + head,
       "HTTP/1.1 200 OK\r\nContent-Length: 13",
       "origin servedHTTP/1.1 200 OK"},
      {"plain HTTP inside CONNECT",
       {},
       "CONNECT 127.0.0.1:" + std::to_string(m_origin.port()) + " HTTP/1.1\r\n\r\n" + head,
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK",
       "This page is blocked"},
      {"CONNECT to the page host without interception",
       {},
       "CONNECT ombrel-page.invalid:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden",
       "http://ombrel-page.invalid/"},
  };
  for (const auto& c : cases) {
    // Configure runs for each case, so one case's settings and temporary hosts never reach the
    // next.
    Configure(c.settings);
    const std::string reply = Exchange(m_server.m_nPort, c.stream, 5000);
    EXPECT_EQ(reply.find(c.start), 0u) << c.name << "\n" << reply;
    EXPECT_NE(reply.find(c.contains), std::string::npos) << c.name << "\n" << reply;
  }
  // HEAD sends the head GET sends, so the difference is exactly the 12-byte body.
  EXPECT_EQ(Exchange(m_server.m_nPort, cases[3].stream).size(),
            Exchange(m_server.m_nPort, cases[2].stream).size() - 12)
      << "HEAD sends the head GET sends, and no body";
}

TEST_F(PageHostTest, NothingButThePagesFolderIsServed) {
  Configure({});
  // Dot-dot tricks plain and percent-encoded, a folder prefix, an owner-only file, a subfolder and
  // folders, a key file, slash variants, an encoded NUL, and a list file that lies outside the
  // pages folder.
  const char* const paths[] = {
      "/../tarnwick.ini",
      "/%2e%2e/tarnwick.ini",
      "/%2E%2E%2Ftarnwick.ini",
      "/..%2ftarnwick.ini",
      "/pages/block.html",
      "/private.html",
      "/sub/x.html",
      "/sub",
      "/",
      "/.",
      "/notes.key",
      "/block.html/",
      "//block.html",
      "/block.html%00",
      "/BlackHostFile.txt",
  };
  for (const char* path : paths) {
    // Each path is tried both in origin form with Host and in absolute form.
    for (const std::string& form :
         {std::string("GET ") + path + " HTTP/1.1\r\nHost: ombrel-page.invalid\r\n\r\n",
          std::string("GET http://ombrel-page.invalid") + path + " HTTP/1.1\r\n\r\n"}) {
      const std::string reply = Exchange(m_server.m_nPort, form);
      EXPECT_EQ(reply.find("HTTP/1.1 404 Not Found\r\n"), 0u) << form << reply;
      EXPECT_EQ(reply.find(kIniSecret), std::string::npos) << form;
      EXPECT_NE(reply.find("Cache-Control: no-store"), std::string::npos) << form;
    }
  }
  // Without a pages folder there is no page at all.
  m_config.m_strPagesDir.clear();
  EXPECT_EQ(Get("http://ombrel-page.invalid/block.html").find("HTTP/1.1 404"), 0u);
}

// A refused https:// host is redirected to the page host with the list, and
// a browser that asks for the page host over https:// is sent to http://.
TEST_F(PageHostTest, InterceptedTlsLeadsToThePageHost) {
  Configure({"on", false, /*intercept=*/true});
  std::string ca;
  ASSERT_TRUE(ReadFileToString((m_dir / "ca" / "ca.pem").string(), &ca, "rb"));
  const auto curl = [this](const std::string& url) {
    // --noproxy '' stops proxy variables in the environment from bypassing the given proxy. -w
    // prints only the status and the redirect target.
    return RunCommand("curl -s --max-time 20 --noproxy '' --proxy http://127.0.0.1:" +
                      std::to_string(m_server.m_nPort) + " --cacert " +
                      (m_dir / "ca" / "ca.pem").string() +
                      " -o /dev/null -w '%{http_code} %{redirect_url}' '" + url + "' 2>&1");
  };
  EXPECT_EQ(curl("https://black.test/any?x=1"),
            "302 http://ombrel-page.invalid/block.html?list=black_host&"
            "https%3A%2F%2Fblack%2Etest%2Fany%3Fx%3D1");
  EXPECT_EQ(curl("https://ombrel-page.invalid/danger.html?allow_visit_danger=on&x"),
            "302 http://ombrel-page.invalid/danger.html?allow_visit_danger=on&x");
  // The page the block redirect names, with the https:// URL on it.
  const std::string page =
      Get("http://ombrel-page.invalid/block.html?list=black_host&https%3A%2F%2Fblack%2Etest%2Fany");
  EXPECT_NE(page.find("https://black.test/any"), std::string::npos) << page;
  EXPECT_NE(page.find("the list of blocked sites"), std::string::npos) << page;
}

}  // namespace
