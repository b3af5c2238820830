/*
 * Tests the URL key functions in three ways. Fixed tables give the expected key for
 * CanonicalUrlPath, RequestUrlKey and CanonicalUrlEntry. An adversary table puts one canonical
 * entry into a CFilterList and checks whether a request spelling's key contains it. A live nginx
 * origin checks that two spellings share a key exactly when nginx serves one path for both. Every
 * row carries a name that is streamed into its failure message, so a failing row is identified
 * without counting rows.
 */
#include "config/url_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/filter_list.h"
#include "testing/nginx_origin.h"
#include "testing/test_client.h"

namespace {

namespace fs = std::filesystem;

// Each row is checked twice: once for the expected key, and once that the key is a fixed point of
// CanonicalUrlPath.
TEST(CanonicalUrlPathTest, OneFormForEverySpelling) {
  const struct {
    const char* name;
    std::string target;
    std::string key;
  } cases[] = {
      {"empty path is the root", "", "/"},
      {"empty path before a query", "?q", "/?q"},
      {"capitals lowered", "/A/B?Q=X", "/a/b?q=x"},
      {"unreserved escapes decoded", "/%66%4F%6f%2D%2e%5F%7E", "/foo-._~"},
      {"other visible escapes decoded", "/a%21%40%3A%2B%3B%26%3D", "/a!@:+;&="},
      {"escapes that would end the path stay, hex lowered", "/a%3Fb%23c%25d", "/a%3fb%23c%25d"},
      {"decoded once", "/%2566", "/%2566"},
      {"stray percent", "/100%/%4/%zz", "/100%25/%254/%25zz"},
      {"bytes no request line holds", "/\xE4\xB8\xAD a\x7F", "/%e4%b8%ad%20a%7f"},
      {"escaped space stays", "/a%20b", "/a%20b"},
      {"repeated slashes", "//a///b//", "/a/b/"},
      {"dot segments", "/a/./b/../c", "/a/c"},
      {"final dot", "/a/b/.", "/a/b/"},
      {"final dot-dot", "/a/b/..", "/a/"},
      {"never above the root", "/../../a/..", "/"},
      {"escaped dots", "/a/%2e%2E/b/%2E/c", "/b/c"},
      {"escaped slashes", "/a%2F..%2Fb%2f%2F", "/b/"},
      {"dots inside names stay", "/a.b/..c/.d/.../e.", "/a.b/..c/.d/.../e."},
      {"query keeps slashes and dots", "/a/?b=//c/../d/.", "/a/?b=//c/../d/."},
      {"query decoded like the path", "/a?x=%41%2F%26&y=%3F", "/a?x=a/&&y=%3f"},
      {"second question mark is query text", "/a?b?c", "/a?b?c"},
      {"fragment dropped", "/a#b/../c?d", "/a"},
      {"no path at all", "*", "*"},
  };
  for (const auto& c : cases) {
    const std::string key = CanonicalUrlPath(c.target);
    EXPECT_EQ(key, c.key) << c.name;
    // This check keeps decoding from happening twice. For example, "/%2566" stays "/%2566" because
    // "%25" is kept as an escape, so a second pass does not turn it into "/f".
    EXPECT_EQ(CanonicalUrlPath(key), key) << c.name << ": key of the key";
  }
}

// The key writes ":" + port whenever `port` differs from `defaultPort`, whatever the number is. So
// a request on port 80 whose default is 443 keeps ":80", while https on 443 gets the same key as
// http on 80.
TEST(RequestUrlKeyTest, HostPortAndPath) {
  const struct {
    const char* name;
    std::string hostKey;
    uint16_t port;
    uint16_t defaultPort;
    std::string target;
    std::string key;
  } cases[] = {
      {"default port left out", "open.test", 80, 80, "/Forbidden", "http://open.test/forbidden"},
      {"other port written", "open.test", 8080, 80, "/x", "http://open.test:8080/x"},
      {"https on its port: the key of http on 80", "open.test", 443, 443, "/x",
       "http://open.test/x"},
      {"https on 80", "open.test", 80, 443, "/x", "http://open.test:80/x"},
      {"IPv6 in brackets", "2001:db8::1", 80, 80, "/", "http://[2001:db8::1]/"},
      {"empty target", "open.test", 80, 80, "", "http://open.test/"},
      {"a target that is no path stays apart from the host", "open.test", 80, 80, "*",
       "http://open.test/*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestUrlKey(c.hostKey, c.port, c.defaultPort, c.target), c.key) << c.name;
  }
}

// Every row here except the last reads its bytes above 0x7F as EHT_ANSI. The GBK rows expect the
// UTF-8 escapes a browser would send, so "\xD6\xD0" becomes "%e4%b8%ad". The rows "./.." and
// "#top" expect an empty result, which the loader drops.
TEST(CanonicalUrlEntryTest, EntriesTakeTheFormOfTheKeys) {
  const struct {
    const char* name;
    std::string entry;
    EHostText encoding;
    std::string key;
  } cases[] = {
      {"piece of a path", "/Ads/", EHT_ANSI, "/ads/"},
      {"piece without a scheme, whole", "Example.com//a/./b", EHT_ANSI, "example.com/a/b"},
      {"escaped letter", "%66orbidden", EHT_ANSI, "forbidden"},
      {"piece with a query", "track.php?ID=%41", EHT_ANSI, "track.php?id=a"},
      {"query alone gets no path", "?q=1", EHT_ANSI, "?q=1"},
      {"relative dots never climb", "../x/./y", EHT_ANSI, "x/y"},
      {"only dots: nothing", "./..", EHT_ANSI, ""},
      {"only a fragment: nothing", "#top", EHT_ANSI, ""},
      {"scheme, host and path", "HTTP://Black.Example.:80//A/./b", EHT_ANSI,
       "http://black.example/a/b"},
      {"user name dropped", "http://user:pw@black.example/x", EHT_ANSI, "http://black.example/x"},
      {"numeric host", "http://2130706433/x", EHT_ANSI, "http://127.0.0.1/x"},
      {"IPv4-mapped host", "http://[::FFFF:127.0.0.1]:8080/x", EHT_ANSI, "http://127.0.0.1:8080/x"},
      {"IPv6 host", "http://[2001:DB8::0:1]/", EHT_ANSI, "http://[2001:db8::1]/"},
      {"no address in brackets: kept as written", "http://[Black.Example]:80/x", EHT_ANSI,
       "http://[black.example]:80/x"},
      {"https written as the keys write it", "HTTPS://Black.Example:443/x", EHT_ANSI,
       "http://black.example/x"},
      {"https on another port", "https://black.example:8443/x", EHT_ANSI,
       "http://black.example:8443/x"},
      {"http on 443 keeps it", "http://black.example:443/x", EHT_ANSI,
       "http://black.example:443/x"},
      {"port with zeros", "http://black.example:0080/x", EHT_ANSI, "http://black.example/x"},
      {"empty port", "http://black.example:/x", EHT_ANSI, "http://black.example/x"},
      {"no port number", "http://black.example:ab/x", EHT_ANSI, "http://black.example:ab/x"},
      {"nothing after the host: no path added", "http://Black.Example", EHT_ANSI,
       "http://black.example"},
      {"query after the host", "http://black.example?q=1", EHT_ANSI, "http://black.example/?q=1"},
      {"fragment dropped", "http://black.example/page#top", EHT_ANSI, "http://black.example/page"},
      {"GBK path as escaped UTF-8", "/\xD6\xD0\xCE\xC4", EHT_ANSI, "/%e4%b8%ad%e6%96%87"},
      {"GBK host and path", "http://\xD6\xD0\xCE\xC4.com/\xD6\xD0", EHT_ANSI,
       "http://xn--fiq228c.com/%e4%b8%ad"},
      {"UTF-8 path", "/\xE4\xB8\xAD", EHT_UTF8, "/%e4%b8%ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalUrlEntry(c.entry, c.encoding), c.key) << c.name;
  }
}

// For a black entry, every spelling of a request that names the same
// resource has a key the entry occurs in; the spellings that name another
// resource don't.
TEST(UrlKeyAdversaryTest, EverySpellingOfABlackResourceMeetsItsEntry) {
  const struct {
    const char* name;
    std::string entry;
    std::string host;  // as the request names it, without brackets
    uint16_t port;
    uint16_t defaultPort;
    std::string target;
    bool match;
  } cases[] = {
      {"plain", "/forbidden", "open.test", 80, 80, "/forbidden", true},
      {"escaped letter", "/forbidden", "open.test", 80, 80, "/%66orbidden", true},
      {"escaped capitals", "/forbidden", "open.test", 80, 80, "/%46%4F%52bidden", true},
      {"double slash", "/forbidden", "open.test", 80, 80, "//forbidden", true},
      {"dot segment", "/forbidden", "open.test", 80, 80, "/./forbidden", true},
      {"dot-dot segment", "/forbidden", "open.test", 80, 80, "/a/../forbidden", true},
      {"above the root", "/forbidden", "open.test", 80, 80, "/../forbidden", true},
      {"capitals", "/forbidden", "open.test", 80, 80, "/FORBIDDEN", true},
      {"escaped dot", "/forbidden", "open.test", 80, 80, "/%2e/forbidden", true},
      {"escaped dot-dot", "/forbidden", "open.test", 80, 80, "/a/%2E%2e/forbidden", true},
      {"escaped slashes around dot-dot", "/forbidden", "open.test", 80, 80, "/a%2F..%2Fforbidden",
       true},
      {"escaped slash", "/forbidden", "open.test", 80, 80, "/%2Fforbidden", true},
      {"with a query", "/forbidden", "open.test", 80, 80, "/forbidden?x=1", true},
      {"escaped once more: another file", "/forbidden", "open.test", 80, 80, "/%2566orbidden",
       false},
      {"dot-dot after it: another file", "/forbidden", "open.test", 80, 80, "/forbidden/..", false},
      {"escaped piece", "%66orbidden", "open.test", 80, 80, "/forbidden", true},
      {"entry with dots and slashes", "example.com//a/./b", "example.com", 80, 80, "/A//B", true},
      {"full URL", "http://black.example/forbidden", "BLACK.Example.", 80, 80, "/x/../forbidden",
       true},
      {"full URL, written port", "http://black.example:80/forbidden", "black.example", 80, 80,
       "/forbidden", true},
      {"full URL, another port", "http://black.example/forbidden", "black.example", 8080, 80,
       "/forbidden", false},
      {"https entry, https request", "https://black.example/forbidden", "black.example", 443, 443,
       "/forbidden", true},
      {"address as one number", "http://127.0.0.1/x", "2130706433", 80, 80, "/x", true},
      {"address in hex", "http://127.0.0.1/x", "0x7f.1", 80, 80, "/x", true},
      {"IPv4-mapped address", "http://127.0.0.1/x", "::ffff:127.0.0.1", 80, 80, "/x", true},
      {"another address", "http://127.0.0.1/x", "127.0.0.2", 80, 80, "/x", false},
      {"GBK entry, escaped UTF-8 request", "/\xD6\xD0\xCE\xC4", "open.test", 80, 80,
       "/%E4%B8%AD%E6%96%87", true},
      {"GBK entry, raw UTF-8 request", "/\xD6\xD0\xCE\xC4", "open.test", 80, 80,
       "/\xE4\xB8\xAD\xE6\x96\x87", true},
  };
  for (const auto& c : cases) {
    // Each case gets a list of exactly one entry, always read as EHT_ANSI. Request hosts are read
    // as EHT_UTF8, so the GBK rows test both encodings meeting in one escaped UTF-8 form.
    const CFilterList list(std::vector<std::string>{CanonicalUrlEntry(c.entry, EHT_ANSI)});
    const std::string key =
        RequestUrlKey(CanonicalHostKey(c.host, EHT_UTF8), c.port, c.defaultPort, c.target);
    // Matching is by substring. "/forbidden?x=1" matches because "/forbidden" occurs in its key.
    // "/%2566orbidden" keys to "/%2566orbidden" and "/forbidden/.." keys to "/", and neither
    // contains "/forbidden".
    EXPECT_EQ(MatchSubstring(list, key), c.match) << c.name << ": key " << key;
  }
}

// The keys against a real origin: two spellings have one key exactly when
// nginx serves one path for both (it decodes, merges slashes and applies
// dot segments before it looks a path up). Case is left out: nginx keeps
// it, keys don't.
TEST(UrlKeyOriginTest, SpellingsHaveOneKeyWhenNginxServesOnePath) {
  // The directory is removed first, so files left by an earlier run cannot affect this one.
  const fs::path dir = fs::temp_directory_path() / "url_key_origin_test";
  fs::remove_all(dir);
  // The server answers every request with its $uri in square brackets. $uri is the path after
  // nginx's own decoding, slash merging and dot-segment handling, without the query. That is why
  // the bracketed text shows which path nginx would look up.
  auto origin = std::make_unique<testing_support::NginxOrigin>(
      (dir / "nginx").string(),
      "server { listen 127.0.0.1:@PORT@ default_server; return 200 \"[$uri]\"; }");
  // Without a running origin there is nothing to compare against, so the test stops here rather
  // than failing every row.
  ASSERT_TRUE(origin->ready()) << "nginx (nginx-light) must be installed";
  const auto servedPath = [&origin](const std::string& target) {
    const std::string reply = testing_support::Exchange(
        origin->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The body starts right after the blank line. open + 5 skips the four bytes of CR LF CR LF and
    // the "[", and the length drops the closing "]" as well. For example, a reply of k bytes of
    // head followed by "\r\n\r\n[/a]" has size k + 8, so substr(k + 5, 2) gives "/a".
    const size_t open = reply.find("\r\n\r\n[");
    if (open == std::string::npos || reply.back() != ']') return "(refused) " + reply;
    return reply.substr(open + 5, reply.size() - open - 6);
  };
  const struct {
    const char* name;
    std::string spelling;
    std::string plain;
    bool same;
  } cases[] = {
      {"escaped letter", "/%66orbidden", "/forbidden", true},
      {"double slash", "//forbidden", "/forbidden", true},
      {"dot segment", "/./forbidden", "/forbidden", true},
      {"dot-dot segment", "/a/../forbidden", "/forbidden", true},
      {"escaped dots", "/a/.%2E/%2e/forbidden", "/forbidden", true},
      {"escaped slashes", "/a%2F..%2F%2Fforbidden", "/forbidden", true},
      {"final dot", "/forbidden/.", "/forbidden/", true},
      {"final dot-dot", "/forbidden/x/..", "/forbidden/", true},
      {"fragment", "/forbidden#x", "/forbidden", true},
      {"query", "/forbidden?a=1", "/forbidden?a=1", true},
      {"escaped plus", "/c%2B%2B", "/c++", true},
      {"escaped separators", "/a%3Bb%26c%3Dd", "/a;b&c=d", true},
      {"escaped visible characters", "/a%7Eb%40c%21", "/a~b@c!", true},
      {"escaped UTF-8", "/%E4%B8%AD", "/\xE4\xB8\xAD", true},
      {"escaped percent", "/%2566orbidden", "/%66orbidden", false},
      {"escaped question mark", "/a%3Fb", "/a?b", false},
      {"dot-dot ends it", "/forbidden/..", "/forbidden", false},
      {"a dot in the name", "/forbidden.", "/forbidden", false},
  };
  // Every spelling and plain target here is in lower case, because nginx keeps case and keys
  // don't. A row with capitals would make the two sides disagree for that reason alone.
  for (const auto& c : cases) {
    const std::string spelling = servedPath(c.spelling);
    const std::string plain = servedPath(c.plain);
    // Only the spelling's reply is checked for a refusal. ASSERT ends the test at the first
    // refused row, since a comparison with an error page says nothing about paths.
    ASSERT_EQ(spelling.compare(0, 9, "(refused)") != 0, true) << c.name << ": " << spelling;
    // Both nginx and the keys must agree with `same`. In "escaped question mark", for example,
    // nginx serves "/a?b" for "/a%3Fb" but "/a" for "/a?b". Likewise the keys "/a%3fb" and "/a?b"
    // differ.
    EXPECT_EQ(spelling == plain, c.same)
        << c.name << ": nginx serves " << spelling << " and " << plain;
    EXPECT_EQ(CanonicalUrlPath(c.spelling) == CanonicalUrlPath(c.plain), c.same)
        << c.name << ": keys " << CanonicalUrlPath(c.spelling) << " and "
        << CanonicalUrlPath(c.plain);
  }
  // The origin is destroyed before the directory it was given is removed.
  origin.reset();
  fs::remove_all(dir);
}

}  // namespace
