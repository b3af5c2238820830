// The tarnwick program seen by a real browser: headless Chromium loads pages
// of a local origin through the proxy, and the document it ends up with
// (after the page scripts ran) shows what the proxy did to each response.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "testing/local_http_server.h"
#include "testing/local_tls_server.h"
#include "testing/tarnwick_fixture.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// One browser run: start, the page, its scripts and the dump take a few
// seconds; the bound only keeps a stuck browser from hanging the run.
constexpr uint32_t kBrowserWaitMs = 60000;

// What the inserted script leaves in every page it runs in. The script builds
// the text from pieces, so the page source never holds it by itself.
constexpr char kInjectedMark[] = "<p id=\"injected\">script ran</p>";
constexpr char kInjectJs[] =
    "<script>var p = document.createElement('p'); p.id = 'injected';"
    " p.textContent = 'script ' + 'ran'; document.body.appendChild(p);</script>";

// The smallest GIF there is: one transparent pixel.
const std::string kDangerGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
    "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// The real image of the origin; its size differs from the GIF's.
constexpr int kPhotoWidth = 7;
constexpr int kPhotoHeight = 5;

void AppendLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An uncompressed 24-bit BMP of the given size.
std::string Bmp(int width, int height) {
  const uint32_t rowSize = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4;
  const uint32_t pixelBytes = rowSize * static_cast<uint32_t>(height);
  std::string bmp = "BM";
  AppendLe(&bmp, 54 + pixelBytes, 4);
  AppendLe(&bmp, 0, 4);   // reserved
  AppendLe(&bmp, 54, 4);  // offset of the pixels
  AppendLe(&bmp, 40, 4);  // size of the info header
  AppendLe(&bmp, static_cast<uint32_t>(width), 4);
  AppendLe(&bmp, static_cast<uint32_t>(height), 4);
  AppendLe(&bmp, 1, 2);   // planes
  AppendLe(&bmp, 24, 2);  // bits per pixel
  AppendLe(&bmp, 0, 4);   // no compression
  AppendLe(&bmp, pixelBytes, 4);
  AppendLe(&bmp, 2835, 4);  // 72 dpi, both ways
  AppendLe(&bmp, 2835, 4);
  AppendLe(&bmp, 0, 4);  // palette size
  AppendLe(&bmp, 0, 4);  // important colours
  for (uint32_t i = 0; i < pixelBytes; ++i) bmp.push_back(static_cast<char>(i * 37));
  return bmp;
}

// A media file of every byte value in no order, well past the proxy's 8 KiB
// tunnel reads but under the 1 MiB at which a filtered response would be
// streamed. It holds closing html tags, so a copy that went through the page
// filter would come back with the script inside.
std::string MediaBytes() {
  std::string bytes;
  uint32_t state = 2463534242u;
  for (int i = 0; i < 600001; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  bytes.replace(1000, 7, "</html>");
  bytes.replace(bytes.size() - 20, 7, "</html>");
  return bytes;
}

// 32-bit FNV-1a; the media page computes the same in the browser.
uint32_t Fnv1a(const std::string& bytes) {
  uint32_t hash = 2166136261u;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string Hex(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

std::string HexBytes(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    const std::string digits = Hex(static_cast<unsigned char>(c));
    text += digits.size() == 1 ? "0" + digits : digits;
  }
  return text;
}

struct Resource {
  std::string type;
  std::string body;
};

// Path (without query) to resource.
using Site = std::map<std::string, Resource>;

// The block page of every site: the dump shows its heading.
const Resource kBlockPage = {"text/html",
                             "<html><head><title>blocked</title></head>"
                             "<body><h1 id=\"block\">This site is blocked</h1></body></html>"};

// The path of a request line's target, which may be an absolute URL (a
// request passed through as the browser sent it) or a path.
std::string TargetPath(const std::string& head) {
  const size_t start = head.find(' ');
  if (start == std::string::npos) return "";
  std::string target = head.substr(start + 1, head.find_first_of(" \r", start + 1) - start - 1);
  if (target.compare(0, 7, "http://") == 0) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// Serves `site` one request per connection; anything else, the browser's own
// requests included, gets a 404, so no request ever waits.
testing_support::LocalHttpServer::Handler ServeSite(const Site& site) {
  return [&site](testing_support::LocalConnection& connection) {
    std::string head;
    std::string body;
    if (!connection.ReadRequest(&head, &body)) return;
    const auto found = site.find(TargetPath(head));
    const Resource missing{"text/plain", "not found"};
    const Resource& resource = found != site.end() ? found->second : missing;
    connection.Write(
        std::string(found != site.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
        "\r\nContent-Type: " + resource.type + "\r\nContent-Length: " +
        std::to_string(resource.body.size()) + "\r\nConnection: close\r\n\r\n" + resource.body);
  };
}

// The pages of the origin. Their scripts write what they found into the
// document, where the dump shows it.
Site MakeSite(const std::string& media) {
  Site site;
  site["/page.html"] = {"text/html",
                        "<html><head><title>page</title></head>"
                        "<body><p id=\"own\">own text</p></body></html>"};
  site["/block.html"] = kBlockPage;
  // Both images, then the bytes of the listed one as a script gets them.
  site["/gallery.html"] = {
      "text/html",
      "<html><head><title>gallery</title></head><body>"
      "<img id=\"listed\" src=\"/danger.bmp\"><img id=\"unlisted\" src=\"/photo.bmp\">"
      "<p id=\"sizes\"></p><p id=\"bytes\"></p><script>"
      "function size(id) { var i = document.getElementById(id);"
      " return i.naturalWidth + 'x' + i.naturalHeight; }"
      "window.onload = function() {"
      " document.getElementById('sizes').textContent ="
      "  'listed ' + size('listed') + ' unlisted ' + size('unlisted');"
      " fetch('/danger.bmp').then(function(r) { return r.arrayBuffer(); }).then(function(b) {"
      "  var a = new Uint8Array(b), h = '';"
      "  for (var i = 0; i < a.length; i++) h += (a[i] < 16 ? '0' : '') + a[i].toString(16);"
      "  document.getElementById('bytes').textContent = 'fetched ' + h; });"
      "};</script></body></html>"};
  site["/media.html"] = {
      "text/html",
      "<html><head><title>media</title></head><body><p id=\"media\"></p><script>"
      "fetch('/clip.mp4').then(function(r) { return r.arrayBuffer(); }).then(function(b) {"
      " var a = new Uint8Array(b), h = 0x811c9dc5;"
      " for (var i = 0; i < a.length; i++) { h ^= a[i]; h = Math.imul(h, 0x01000193); }"
      " document.getElementById('media').textContent ="
      "  'received ' + a.length + ' ' + (h >>> 0).toString(16); });"
      "</script></body></html>"};
  site["/danger.bmp"] = {"image/bmp", Bmp(kPhotoWidth, kPhotoHeight)};
  site["/photo.bmp"] = {"image/bmp", Bmp(kPhotoWidth, kPhotoHeight)};
  // Labelled as a page on purpose: only the path makes it media.
  site["/clip.mp4"] = {"text/html", media};
  return site;
}

struct BrowserRun {
  bool bEnded = false;
  int exitCode = -1;
  std::string dom;  // standard output: the document after the scripts ran
  std::string err;
};

class BrowserTest : public TarnwickTest {
 protected:
  void SetUp() override {
    TarnwickTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kChromium))
        << kChromium << " is missing: these tests need Debian's chromium package "
        << "(scripts/deps.sh installs it)";
  }

  // Starts the origin serving `site` and the proxy with lists that name it.
  void StartOriginAndProxy(Site site) {
    m_site = std::move(site);
    m_origin = std::make_unique<testing_support::LocalHttpServer>(ServeSite(m_site));
    ASSERT_GT(m_origin->port(), 0);
    WriteFile(m_prog / "tarnwick.ini",
              std::string(kBom) +
                  "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                  "DangerImgUrlFile=danger_img.txt\r\nDangerShowGifFile=danger.gif\r\n"
                  "InjectJsFile=inject.js\r\nRedirectUrl=" +
                  m_origin->Url("/block.html") + "\r\nDangerRedirectUrl=\r\n");
    WriteFile(m_prog / "black.txt", "black.example\r\n");
    // The browser's own background requests (updates, accounts) go to hosts
    // under these names. As danger hosts without a danger page they are
    // answered by the proxy with nothing, so no request leaves this machine.
    WriteFile(m_prog / "danger.txt", "com\r\nnet\r\norg\r\n");
    WriteFile(m_prog / "danger_img.txt", m_origin->Url("/danger.bmp") + "\r\n");
    WriteFile(m_prog / "danger.gif", kDangerGif);
    WriteFile(m_prog / "inject.js", kInjectJs);
    ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
    m_nPort = ListeningPort();
    ASSERT_GT(m_nPort, 0) << ReadFile(m_prog / "out");
  }

  // Loads `url` in a fresh headless browser that uses the proxy for every
  // host, loopback included, and gives the document it dumps.
  BrowserRun Browse(const std::string& url) {
    return RunChromium(url,
                       " --proxy-server=http://127.0.0.1:" + std::to_string(m_nPort) +
                           " '--proxy-bypass-list=<-loopback>'",
                       "XDG_CONFIG_HOME=" +
                           (m_root / ("browser" + std::to_string(m_nRuns + 1)) / "home").string());
  }

  // Loads `url` in a fresh headless browser told nothing about the proxy:
  // it finds it in the desktop's settings, which `env` (variable
  // assignments) points it at, under `wrap` (a command that runs the browser,
  // or empty).
  BrowserRun BrowseWithDesktopSettings(const std::string& url, const std::string& env,
                                       const std::string& wrap = "") {
    return RunChromium(url, " --password-store=basic", env, wrap);
  }

  BrowserRun RunChromium(const std::string& url, const std::string& proxyFlags,
                         const std::string& env, const std::string& wrap = "") {
    const fs::path dir = m_root / ("browser" + std::to_string(++m_nRuns));
    fs::create_directories(dir / "home");
    const std::string script =
        "cd " + dir.string() + " && HOME=" + (dir / "home").string() + " " + env +
        " XDG_CACHE_HOME=" + (dir / "home").string() + " exec " + wrap + " " + kChromium +
        " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage"
        " --no-first-run --no-default-browser-check --user-data-dir=" +
        (dir / "profile").string() + proxyFlags +
        " --disable-background-networking --disable-component-update --disable-sync"
        " --disable-extensions --disable-default-apps --disable-breakpad"
        " --disable-domain-reliability --disable-client-side-phishing-detection --no-pings"
        " --metrics-recording-only"
        " --disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate"
        // Virtual time stands still while requests are open, so the dump
        // comes after the page's fetches have been answered.
        " --virtual-time-budget=10000 --dump-dom '" +
        url + "' >dom 2>err";
    BrowserRun run;
    const int pid = platform::StartProcess("/bin/sh -c \"" + script + "\"", {});
    if (pid < 0) return run;
    if (platform::WaitProcess(pid, kBrowserWaitMs, nullptr, &run.exitCode) ==
        platform::WaitResult::kExited) {
      run.bEnded = true;
    } else {
      platform::TerminateProcess(pid);
    }
    run.dom = ReadFile(dir / "dom");
    run.err = ReadFile(dir / "err");
    return run;
  }

  Site m_site;  // outlives the origin that serves it
  std::unique_ptr<testing_support::LocalHttpServer> m_origin;
  int m_nPort = -1;
  int m_nRuns = 0;
};

// The end of a browser's error output, where the reason for a failure is.
std::string Tail(const std::string& text) {
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

TEST_F(BrowserTest, PagesShowWhatTheProxyDidToEachResponse) {
  const std::string media = MediaBytes();
  ASSERT_NO_FATAL_FAILURE(StartOriginAndProxy(MakeSite(media)));

  struct PageCase {
    const char* name;
    std::string url;
    bool bInjected;                  // the page went through the page filter
    std::vector<std::string> shows;  // fragments of the dumped document
  };
  const std::vector<PageCase> cases = {
      {"the inserted script runs in a page",
       m_origin->Url("/page.html"),
       true,
       {"<p id=\"own\">own text</p>"}},
      {"a black host lands on the block page",
       "http://black.example/some/page.html",
       true,
       {"<h1 id=\"block\">This site is blocked</h1>"}},
      {"a listed image is replaced by the GIF, an unlisted one is not",
       m_origin->Url("/gallery.html"),
       true,
       {"listed 1x1 unlisted " + std::to_string(kPhotoWidth) + "x" + std::to_string(kPhotoHeight),
        "fetched " + HexBytes(kDangerGif) + "<"}},
      {"a media file arrives byte for byte",
       m_origin->Url("/media.html"),
       true,
       {"received " + std::to_string(media.size()) + " " + Hex(Fnv1a(media)) + "<"}},
      {"the ping name answers", "http://ombrel-ctl-ping.invalid/", false, {">ping<"}},
  };
  for (const PageCase& page : cases) {
    const BrowserRun run = Browse(page.url);
    EXPECT_TRUE(run.bEnded) << page.name << ": the browser did not end within "
                            << kBrowserWaitMs / 1000 << " s\n"
                            << Tail(run.err);
    EXPECT_EQ(run.exitCode, 0) << page.name << "\n" << Tail(run.err);
    for (const std::string& fragment : page.shows) {
      EXPECT_NE(run.dom.find(fragment), std::string::npos)
          << page.name << ": the document lacks " << fragment << "\ndocument: " << run.dom
          << "\nbrowser errors: " << Tail(run.err);
    }
    EXPECT_EQ(run.dom.find(kInjectedMark) != std::string::npos, page.bInjected)
        << page.name << "\ndocument: " << run.dom;
  }

  // The listed image was answered by the proxy alone, never fetched.
  for (int i = 0; i < m_origin->ConnectionCount(); ++i) {
    EXPECT_EQ(m_origin->Received(i).find("danger.bmp"), std::string::npos) << m_origin->Received(i);
  }
  // Nothing went wrong inside the proxy that it would have reported.
  EXPECT_EQ(ReadFile(m_prog / "err"), "");
}

// The desktop's own settings, with no proxy flag: the browser finds the
// proxy where the desktop keeps it. The black host does not resolve, so a
// block page can only come from the proxy.
class DesktopBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (HasFatalFailure()) return;
    if (RunShell(Env() + " gsettings list-keys org.gnome.system.proxy.http >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    }
  }

  Site BlockSite() {
    Site site;
    site["/block.html"] = {"text/html",
                           "<html><head><title>blocked</title></head>"
                           "<body><h1 id=\"block\">This site is blocked</h1></body></html>"};
    return site;
  }

  void ExpectBlockPage(const BrowserRun& run, const char* context) {
    EXPECT_TRUE(run.bEnded) << context << ": the browser did not end\n" << Tail(run.err);
    EXPECT_NE(run.dom.find("<h1 id=\"block\">This site is blocked</h1>"), std::string::npos)
        << context << "\ndocument: " << run.dom << "\nbrowser errors: " << Tail(run.err);
  }

  std::string Config() const { return (m_root / "cfg").string(); }
};

TEST_F(DesktopBrowserTest, ChromiumFollowsGnomeSettingsInAKeyFile) {
  m_strGsettingsBackend = "keyfile";
  ASSERT_NO_FATAL_FAILURE(StartOriginAndProxy(BlockSite()));
  ExpectBlockPage(BrowseWithDesktopSettings("http://black.example/some/page.html",
                                            "XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile "
                                            "XDG_CONFIG_HOME=" +
                                                Config()),
                  "GNOME, key file");
}

TEST_F(DesktopBrowserTest, ChromiumFollowsGnomeSettingsInDconfOnASessionBus) {
  if (!fs::exists("/usr/bin/dbus-run-session") || !fs::exists("/usr/libexec/dconf-service")) {
    GTEST_SKIP() << "dbus-run-session and dconf-service are needed (dbus, dconf-gsettings-backend)";
  }
  m_strGsettingsBackend = "dconf";
  m_bSessionBus = true;
  m_site = BlockSite();
  m_origin = std::make_unique<testing_support::LocalHttpServer>(ServeSite(m_site));
  ASSERT_GT(m_origin->port(), 0);
  WriteFile(m_prog / "tarnwick.ini", std::string(kBom) +
                                         "[Option]\r\nBlackHostFile=black.txt\r\nRedirectUrl=" +
                                         m_origin->Url("/block.html") + "\r\n");
  WriteFile(m_prog / "black.txt", "black.example\r\n");
  // The bus and the dconf service it starts see only the test's folders.
  const std::string busFile = (m_root / "bus").string();
  ASSERT_TRUE(StartProxy("env HOME=" + (m_root / "home").string() + " XDG_CONFIG_HOME=" + Config() +
                             " XDG_RUNTIME_DIR=" + (m_root / "run").string() +
                             " dbus-run-session --",
                         "echo $DBUS_SESSION_BUS_ADDRESS >" + busFile + "; "))
      << ReadFile(m_prog / "err");
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0) << ReadFile(m_prog / "err");
  std::string bus = ReadFile(busFile);
  while (!bus.empty() && bus.back() == '\n') bus.pop_back();
  ASSERT_FALSE(bus.empty());
  EXPECT_TRUE(fs::exists(m_root / "cfg" / "dconf" / "user")) << "dconf holds the settings";
  ExpectBlockPage(
      BrowseWithDesktopSettings("http://black.example/some/page.html",
                                "DBUS_SESSION_BUS_ADDRESS=" + bus +
                                    " XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=dconf"
                                    " XDG_RUNTIME_DIR=" +
                                    (m_root / "run").string() + " XDG_CONFIG_HOME=" + Config()),
      "GNOME, dconf");
  // Ended in order, so the bus session ends with it.
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  EXPECT_EQ(platform::WaitProcess(m_nShellPid, 10000), platform::WaitResult::kExited);
  m_nShellPid = -1;
}

TEST_F(DesktopBrowserTest, ChromiumFollowsKdeSettings) {
  m_strDesktop = "KDE";
  ASSERT_NO_FATAL_FAILURE(StartOriginAndProxy(BlockSite()));
  ASSERT_TRUE(fs::exists(m_root / "cfg" / "kioslaverc"));
  // Chromium looks for KDE 5's kioslaverc in $HOME/.config, whatever
  // XDG_CONFIG_HOME says; there it finds the proxy's folder.
  const fs::path home = m_root / "kdehome";
  fs::create_directories(home);
  fs::create_directory_symlink(m_root / "cfg", home / ".config");
  ExpectBlockPage(BrowseWithDesktopSettings("http://black.example/some/page.html",
                                            "XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 HOME=" +
                                                home.string() + " XDG_CONFIG_HOME=" + Config()),
                  "KDE");
}

TEST_F(DesktopBrowserTest, FirefoxReachesTheProxyThroughGnomeSettings) {
  constexpr char kFirefox[] = "/usr/bin/firefox-esr";
  if (!fs::exists(kFirefox)) GTEST_SKIP() << "firefox-esr is not installed";
  m_strGsettingsBackend = "keyfile";
  ASSERT_NO_FATAL_FAILURE(StartOriginAndProxy(BlockSite()));
  const fs::path dir = m_root / "firefox";
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "profile");
  // A fresh profile: its proxy setting is the default, the system's.
  const std::string script =
      "cd " + dir.string() + " && HOME=" + (dir / "home").string() +
      " XDG_CONFIG_HOME=" + Config() + " XDG_CACHE_HOME=" + (dir / "home").string() +
      " GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME MOZ_CRASHREPORTER_DISABLE=1"
      " exec " +
      kFirefox + " --headless --no-remote --profile " + (dir / "profile").string() +
      " --screenshot " + (dir / "shot.png").string() +
      " http://black.example/some/page.html"
      " >out 2>err";
  const int pid = platform::StartProcess("/bin/sh -c \"" + script + "\"", {});
  ASSERT_GT(pid, 0);
  if (platform::WaitProcess(pid, kBrowserWaitMs) != platform::WaitResult::kExited) {
    platform::TerminateProcess(pid);
    ADD_FAILURE() << "firefox did not end\n" << Tail(ReadFile(dir / "err"));
  }
  // The proxy answered the black host with its redirect, which Firefox
  // followed to the block page.
  bool blockPageAsked = false;
  for (int i = 0; i < m_origin->ConnectionCount(); ++i) {
    blockPageAsked =
        blockPageAsked || m_origin->Received(i).find("/block.html") != std::string::npos;
  }
  EXPECT_TRUE(blockPageAsked) << Tail(ReadFile(dir / "err"));
}

// A page cannot switch the filter off: its images name the control commands
// that loosen it and the proxy's own quit page. Only the danger page's "visit
// anyway" link, while danger sites are allowed, opens a danger site.
TEST_F(BrowserTest, APageCannotSwitchTheFilterOff) {
  // The whole site is made before the origin serves it.
  m_site["/block.html"] = kBlockPage;
  m_site["/site.html"] = {"text/html",
                          "<html><head><title>site</title></head>"
                          "<body><p id=\"site\">the danger site itself</p></body></html>"};
  // Shows the flag it was given and, when it is on, follows its own link.
  m_site["/danger.html"] = {
      "text/html",
      "<html><head><title>danger</title></head><body><p id=\"danger\"></p><script>"
      "var q = location.search.substring(1), amp = q.indexOf('&');"
      "var flag = q.substring(0, amp).split('=')[1];"
      "var target = decodeURIComponent(q.substring(amp + 1));"
      "document.getElementById('danger').textContent = 'danger page, flag ' + flag;"
      "if (flag == 'on') location.href = 'http://ombrel-ctl-tmp_white.invalid/?' + target;"
      "</script></body></html>"};
  m_origin = std::make_unique<testing_support::LocalHttpServer>(ServeSite(m_site));
  ASSERT_GT(m_origin->port(), 0);
  // The danger site has an address of its own: the link opens a named host,
  // never a single label such as "localhost".
  testing_support::LocalHttpServer dangerSite(ServeSite(m_site), "127.0.0.2");
  ASSERT_GT(dangerSite.port(), 0);
  const std::string danger = dangerSite.Url("/site.html");
  WriteFile(m_prog / "tarnwick.ini",
            std::string(kBom) +
                "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                "RedirectUrl=" +
                m_origin->Url("/block.html") + "\r\nDangerRedirectUrl=" +
                m_origin->Url("/danger.html") + "\r\nallow_visit_danger=off\r\n");
  WriteFile(m_prog / "black.txt", "black.example\r\n");
  // The browser's background requests go to hosts under com, net and org.
  WriteFile(m_prog / "danger.txt", "127.0.0.2\r\ncom\r\nnet\r\norg\r\n");
  ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0) << ReadFile(m_prog / "out");
  const std::string ini = ReadFile(m_prog / "tarnwick.ini");

  // The page names the proxy's port, known only now: a second origin serves it.
  const std::string hostilePage =
      "<html><head><title>hostile</title></head><body><p id=\"hostile\">hostile page</p>"
      "<img src=\"http://ombrel-ctl-pause.invalid/\">"
      "<img src=\"http://ombrel-ctl-tmp_white.invalid/?url=http://black.example/\">"
      "<img src=\"http://ombrel-ctl-tmp_white.invalid/?http://black.example/\">"
      "<img src=\"http://ombrel-ctl-set_allow_visit_danger.invalid/\">"
      "<img src=\"http://127.0.0.1:" +
      std::to_string(m_nPort) + "/quit\"></body></html>";
  testing_support::LocalHttpServer hostile(testing_support::LocalHttpServer::FixedResponse(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
      std::to_string(hostilePage.size()) + "\r\nConnection: close\r\n\r\n" + hostilePage));
  ASSERT_GT(hostile.port(), 0);

  auto shows = [&](const std::string& url, const std::string& fragment) {
    const BrowserRun run = Browse(url);
    EXPECT_TRUE(run.bEnded) << url << "\n" << Tail(run.err);
    return run.dom.find(fragment) != std::string::npos;
  };
  EXPECT_TRUE(shows(hostile.Url("/hostile.html"), "hostile page"));
  EXPECT_EQ(platform::WaitProcess(m_nProxyPid, 0), platform::WaitResult::kTimedOut)
      << "the proxy ended";
  const std::string err = ReadFile(m_prog / "err");
  for (const char* refused : {"control command pause", "control command tmp_white",
                              "control command set_allow_visit_danger", "own page /quit"}) {
    EXPECT_NE(err.find(std::string("refused the ") + refused), std::string::npos)
        << refused << " was not asked for, or not refused\n"
        << err;
  }
  EXPECT_EQ(ReadFile(m_prog / "tarnwick.ini"), ini);
  EXPECT_TRUE(shows("http://black.example/", "This site is blocked"));
  EXPECT_TRUE(shows(danger, "danger page, flag off")) << "a danger site opened with the flag off";

  // The product's own program allows danger sites; the danger page's link
  // then leads the browser through tmp_white to the site itself.
  EXPECT_EQ(RunShell("cd " + m_prog.string() + " && " + Env() +
                     " ./tarnwick --control set_allow_visit_danger"),
            0);
  EXPECT_TRUE(shows(danger, "the danger site itself"));
  EXPECT_TRUE(shows("http://black.example/", "This site is blocked"));
}

// https:// through the proxy ([Https] Enabled=1, Intercept=1): the browser
// trusts the installation's CA and the test origin's CA through a private
// NSS database, as a user who followed the README would. A refused host
// shows the same page as over http://; an allowed one its own page, under
// its own certificate. Without the section, plain http is filtered as ever.
TEST_F(BrowserTest, HttpsPagesThroughTheProxy) {
  Site site;
  site["/block.html"] = kBlockPage;
  site["/danger.html"] = {"text/html",
                          "<html><head><title>danger</title></head><body><p id=\"asked\"></p>"
                          "<script>document.getElementById('asked').textContent ="
                          " 'asked ' + location.search;</script></body></html>"};
  m_site = std::move(site);
  m_origin = std::make_unique<testing_support::LocalHttpServer>(ServeSite(m_site));
  ASSERT_GT(m_origin->port(), 0);
  testing_support::LocalTlsServer secure(
      (m_root / "origin-ca").string() + "/",
      testing_support::LocalTlsServer::Page(
          "<html><head><title>secure</title></head><body><p id=\"secure\">secure own text</p>"
          "</body></html>"));
  ASSERT_TRUE(secure.ready());
  WriteFile(m_root / "origin-ca.pem", secure.CaPem());
  WriteFile(m_prog / "black.txt", "black.example\r\n");
  // The browser's own background hosts get the danger page, which is local.
  WriteFile(m_prog / "danger.txt", "danger.example\r\ncom\r\nnet\r\norg\r\n");
  const std::string options = std::string(kBom) +
                              "[Option]\r\nBlackHostFile=black.txt\r\nDangerHostFile=danger.txt\r\n"
                              "RedirectUrl=" +
                              m_origin->Url("/block.html") +
                              "\r\nDangerRedirectUrl=" + m_origin->Url("/danger.html") + "\r\n";
  const fs::path productCa = m_root / "cfg" / "ombrel" / "ca" / "ca.pem";

  // A fresh NSS database for the next browser run, trusting both CAs.
  const auto trustForNextRun = [&] {
    const fs::path db =
        m_root / ("browser" + std::to_string(m_nRuns + 1)) / "home" / ".pki" / "nssdb";
    fs::create_directories(db);
    const std::string certutil = "certutil -d sql:" + db.string();
    ASSERT_EQ(RunShell(certutil + " -N --empty-password"), 0);
    ASSERT_EQ(RunShell(certutil + " -A -t C,, -n 'Ombrel Filter CA' -i " + productCa.string()), 0);
    ASSERT_EQ(RunShell(certutil + " -A -t C,, -n 'Test origin CA' -i " +
                       (m_root / "origin-ca.pem").string()),
              0);
  };
  const auto expectShows = [&](const BrowserRun& run, const std::string& fragment, bool shown,
                               const std::string& context) {
    EXPECT_TRUE(run.bEnded) << context << ": the browser did not end\n" << Tail(run.err);
    EXPECT_EQ(run.dom.find(fragment) != std::string::npos, shown)
        << context << ": " << fragment << "\ndocument: " << run.dom
        << "\nbrowser errors: " << Tail(run.err);
  };

  WriteFile(m_prog / "tarnwick.ini", options + "[Https]\r\nEnabled=1\r\nIntercept=1\r\n");
  ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  for (int i = 0; i < 100 && !fs::exists(productCa); ++i) SleepMs(50);
  ASSERT_TRUE(fs::exists(productCa)) << "the CA is made at start with Intercept=1";

  const struct {
    const char* name;
    std::string url;
    std::string shows;
  } cases[] = {
      {"a black host over https shows the block page", "https://black.example/",
       "<h1 id=\"block\">This site is blocked</h1>"},
      {"a danger host over https shows the danger page with its URL", "https://danger.example/x?y",
       "asked ?allow_visit_danger=on&amp;https%3A%2F%2Fdanger%2Eexample%2Fx%3Fy<"},
      {"an allowed https page loads with its own content",
       "https://localhost:" + std::to_string(secure.port()) + "/",
       "<p id=\"secure\">secure own text</p>"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(trustForNextRun());
    expectShows(Browse(c.url), c.shows, true, c.name);
  }
  EXPECT_GE(secure.Requests(), 1);

  // Without [Https]: http is filtered as before, https gets no page of ours.
  ASSERT_EQ(SendSignal("TERM"), 0);
  ASSERT_TRUE(WaitProxyEnded(8000));
  WriteFile(m_prog / "tarnwick.ini", options);
  if (m_nShellPid > 0) platform::WaitProcess(m_nShellPid, 5000);
  m_nShellPid = -1;
  fs::remove(m_prog / "pid");
  fs::remove(m_prog / "out");
  ASSERT_TRUE(StartProxy()) << ReadFile(m_prog / "err");
  m_nPort = ListeningPort();
  ASSERT_GT(m_nPort, 0);
  ASSERT_NO_FATAL_FAILURE(trustForNextRun());
  expectShows(Browse("http://black.example/page.html"),
              "<h1 id=\"block\">This site is blocked</h1>", true, "Enabled=0, http");
  ASSERT_NO_FATAL_FAILURE(trustForNextRun());
  expectShows(Browse("https://black.example/"), "This site is blocked", false,
              "Enabled=0, https: refused, no page");
  EXPECT_EQ(ReadFile(m_prog / "err"), "");
}

}  // namespace
