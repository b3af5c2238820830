// The machine-wide settings of `tarnwick --protect`: what GNOME (through a
// real dconf database and gsettings), KDE, Firefox and Chromium are given,
// and that taking them out again leaves what the administrator had, whatever
// was changed in the files since.
#include "app/machine_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An empty optional, passed wherever a function takes std::nullopt for a file that is not there.
const std::optional<std::string> kNoFile;

// The stream opens in binary mode, so the bytes go out exactly as given, LF and CR included.
// Opening also empties any earlier content of the file.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// ---- GNOME ----------------------------------------------------------------

// A folder of the test's own for dconf's files, removed at the end.
class MachineSettingsGsettings : public testing::Test {
 protected:
  // mkdtemp replaces the trailing Xs of the pattern in place and creates a directory of that
  // unique name. The buffer is written through data(), which is writable since C++17.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "machine_settings_XXXXXX").string();
    // A failed ASSERT here ends the test before m_dir is set. TearDown then finds it empty and
    // removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  // The guard matters when SetUp failed: remove_all on an empty path would do nothing useful.
  void TearDown() override {
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  // Empty until mkdtemp has made the folder; from then on it is the folder everything below is
  // written into.
  fs::path m_dir;
};

// The keyfile and locks compiled by dconf itself into a database that a
// profile of the test's own names (as file-db: instead of system-db:, which
// is always under /etc), read back through GSettings: so every value must
// have the type of the schema (one of another type reads as the default)
// and every key must be locked.
TEST_F(MachineSettingsGsettings, ReadsTheProxyLocked) {
  // FindOnPath gives an empty string for a program it cannot find. A machine without either
  // program skips the test instead of failing it.
  const std::string dconf = platform::FindOnPath("dconf");
  const std::string gsettings = platform::FindOnPath("gsettings");
  if (dconf.empty() || gsettings.empty()) GTEST_SKIP() << "dconf-cli or gsettings is not installed";
  // dconf compile reads the keyfiles of local.d and the lock lists of local.d/locks. The files
  // take the same name they get under /etc.
  fs::create_directories(m_dir / "local.d" / "locks");
  WriteFile(m_dir / "local.d" / "50-ombrel", DconfProxyKeyfile(4321));
  WriteFile(m_dir / "local.d" / "locks" / "50-ombrel", DconfProxyLocks());
  platform::ProgramRun run;
  // Builds the binary database file m_dir/local from the keyfile directory. A keyfile dconf cannot
  // read makes the exit code non-zero, and the test stops there with dconf's error text.
  ASSERT_TRUE(platform::RunProgram(
      dconf, {"dconf", "compile", (m_dir / "local").string(), (m_dir / "local.d").string()}, 10000,
      &run));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // user-db comes first so gsettings has a writable database. Our compiled file comes after it,
  // and its locks must win over the user database for the writable checks to read false.
  WriteFile(m_dir / "profile", "user-db:user\nfile-db:" + (m_dir / "local").string() + "\n");

  // Each call goes through env, so the variables reach gsettings alone and never this test
  // process. DCONF_PROFILE selects the test's profile, and GSETTINGS_BACKEND makes gsettings use
  // dconf. XDG_CONFIG_HOME puts the user database inside the temporary folder, so the real user's
  // settings are neither read nor written.
  const auto Gsettings = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = {"env", "DCONF_PROFILE=" + (m_dir / "profile").string(),
                                        "GSETTINGS_BACKEND=dconf",
                                        "XDG_CONFIG_HOME=" + (m_dir / "cfg").string(), gsettings};
    command.insert(command.end(), args.begin(), args.end());
    platform::ProgramRun result;
    // EXPECT, not ASSERT: gtest's ASSERT macros return void and cannot stand in a lambda that
    // returns a value.
    EXPECT_TRUE(platform::RunProgram("/usr/bin/env", command, 10000, &result));
    return result;
  };
  // list-keys exits non-zero when the schema is unknown. Checking it first keeps a machine without
  // GNOME's schemas from reporting thirteen failures.
  if (Gsettings({"list-keys", "org.gnome.system.proxy.http"}).exitCode != 0) {
    GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  }
  // Values are written as gsettings prints GVariant text. Strings are quoted, integers and
  // booleans are bare, and an empty string array carries its type, "@as []". ftp and socks must
  // read as '' and 0; that is the schema's own type, since a wrong type would read as the default.
  const struct {
    const char* schema;
    const char* key;
    const char* value;  // as gsettings prints it
  } keys[] = {
      {"org.gnome.system.proxy", "mode", "'manual'"},
      {"org.gnome.system.proxy", "ignore-hosts", "@as []"},
      {"org.gnome.system.proxy", "autoconfig-url", "''"},
      {"org.gnome.system.proxy", "use-same-proxy", "true"},
      {"org.gnome.system.proxy.http", "enabled", "true"},
      {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
      {"org.gnome.system.proxy.http", "port", "4321"},
      {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
      {"org.gnome.system.proxy.https", "port", "4321"},
      {"org.gnome.system.proxy.ftp", "host", "''"},
      {"org.gnome.system.proxy.ftp", "port", "0"},
      {"org.gnome.system.proxy.socks", "host", "''"},
      {"org.gnome.system.proxy.socks", "port", "0"},
  };
  // Each key is checked twice: the value shows the keyfile was read, and "false" from writable
  // shows the lock list named the key.
  for (const auto& k : keys) {
    const std::string name = std::string(k.schema) + " " + k.key;
    EXPECT_EQ(Gsettings({"get", k.schema, k.key}).out, std::string(k.value) + "\n") << name;
    EXPECT_EQ(Gsettings({"writable", k.schema, k.key}).out, "false\n") << name;
  }
  // A key the keyfile leaves alone stays the user's.
  EXPECT_EQ(Gsettings({"writable", "org.gnome.system.proxy.http", "use-authentication"}).out,
            "true\n");
}

// For each case the result is checked, then the result fed back in. It must come back unchanged
// because it now holds the line. Last comes the reverse, where givesBack allows it.
TEST(MachineSettingsDconf, ProfileNamesTheLocalDatabaseOnce) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::string expected;
    // False where the reverse cannot give the input back. With no file the reverse gives
    // "user-db:user\n", not std::nullopt. A missing final LF is added and stays. A line that was
    // already there would be taken out.
    bool givesBack;  // DconfProfileWithoutLocal(expected) is the text again
  } cases[] = {
      {"no file", kNoFile, "user-db:user\nsystem-db:local\n", false},
      {"the user database alone", "user-db:user\n", "user-db:user\nsystem-db:local\n", true},
      {"an empty file", "", "system-db:local\n", true},
      {"another system database: ours goes after it", "user-db:user\nsystem-db:site\n",
       "user-db:user\nsystem-db:site\nsystem-db:local\n", true},
      {"no final line end", "user-db:user\nsystem-db:site",
       "user-db:user\nsystem-db:site\nsystem-db:local\n", false},
      {"CR LF lines", "user-db:user\r\nsystem-db:site\r\n",
       "user-db:user\r\nsystem-db:site\r\nsystem-db:local\r\n", true},
      {"already there, with blanks and a CR", "user-db:user\n  system-db:local\t\r\nsystem-db:x\n",
       "user-db:user\n  system-db:local\t\r\nsystem-db:x\n", false},
      {"look-alikes are other lines",
       "user-db:user\n# system-db:local\nsystem-db:locally\nsystem-db: local\n",
       "user-db:user\n# system-db:local\nsystem-db:locally\nsystem-db: local\nsystem-db:local\n",
       true},
  };
  // Look-alikes: "# system-db:local" is a comment, "system-db:locally" another name. "system-db:
  // local" has a blank inside, and only blanks at the ends are ignored. So each of these gets our
  // line appended after it.
  for (const auto& c : cases) {
    EXPECT_EQ(DconfProfileWithLocal(c.text), c.expected) << c.name;
    EXPECT_EQ(DconfProfileWithLocal(c.expected), c.expected) << c.name << ": twice";
    // Only cases with a text have givesBack set, so *c.text is never read from the empty optional.
    if (c.givesBack) {
      EXPECT_EQ(DconfProfileWithoutLocal(c.expected), *c.text) << c.name;
    }
  }
}

// Only the last matching line goes. In "system-db:local\nuser-db:user\nsystem-db:local\n" the
// first stays, since it may be the administrator's own. Blanks and a CR around the line, and its
// LF, go with it.
TEST(MachineSettingsDconf, WithoutLocalTakesOutTheLastSuchLineOnly) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"the last of two goes", "system-db:local\nuser-db:user\nsystem-db:local\n",
       "system-db:local\nuser-db:user\n"},
      {"a line added after ours stays", "user-db:user\nsystem-db:local\nsystem-db:site\n",
       "user-db:user\nsystem-db:site\n"},
      {"blanks and CR go with the line", "user-db:user\r\n system-db:local \r\n",
       "user-db:user\r\n"},
      {"a last line without LF", "user-db:user\nsystem-db:local", "user-db:user\n"},
      {"already gone", "user-db:user\nsystem-db:site\n", "user-db:user\nsystem-db:site\n"},
      {"empty", "", ""},
  };
  // "a last line without LF": the line goes and the LF before it stays, giving "user-db:user\n".
  for (const auto& c : cases) EXPECT_EQ(DconfProfileWithoutLocal(c.text), c.expected) << c.name;
}

// ---- KDE ------------------------------------------------------------------

constexpr char kLockedGroup[] =
    "[Proxy Settings][$i]\n"
    "ProxyType=1\n"
    "httpProxy=http://127.0.0.1 4321\n"
    "httpsProxy=http://127.0.0.1 4321\n"
    "ftpProxy=\n"
    "socksProxy=\n"
    "NoProxyFor=\n"
    "Proxy Config Script=\n";

// Checks the group written for no file, then each case twice. Running the function on its own
// output must change nothing, since our group is itself a "Proxy Settings" group and gets replaced
// by an identical one at the end.
TEST(MachineSettingsKde, LockedGroupReplacesEveryProxySettingsGroup) {
  const std::string made = KioslavercWithLockedProxy(kNoFile, 4321);
  // A missing LF would make the checks below meaningless, so the test stops here.
  const size_t firstEnd = made.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(made.substr(0, 2), "# ") << made;
  // Everything after the first LF is exactly the group, so the comment is one line.
  EXPECT_EQ(made.substr(firstEnd + 1), kLockedGroup) << "no file: a comment line, then the group";

  // In "every group goes", the header "  [Proxy Settings]  \r\n" counts once trimmed. Its group
  // runs to "[B]" and takes the blank CR LF line with it. The "[$i]" group takes "# note" up to
  // "[C]". The last group ends the text without LF, so nothing is left to add one to. "[Proxy
  // Settings][$]" stays because a flag needs letters after "$".
  const struct {
    const char* name;
    std::string text;
    std::string kept;  // the result less our group at its end
  } cases[] = {
      {"empty", "", ""},
      {"other groups stay byte for byte", "[General]\r\nfoo=bar \r\n\r\n[$Version]\nx=1\n",
       "[General]\r\nfoo=bar \r\n\r\n[$Version]\nx=1\n"},
      {"a missing final LF is added", "[General]\nfoo=bar", "[General]\nfoo=bar\n"},
      {"every group goes, flagged, blank or CR LF, wherever it is",
       "top=1\n[A]\na=1\n  [Proxy Settings]  \r\nProxyType=2\r\n\r\n[B]\r\nb=2\r\n"
       "[Proxy Settings][$i]\nProxyType=0\n# note\n[C]\n[Proxy Settings]\nNoProxyFor=x",
       "top=1\n[A]\na=1\n[B]\r\nb=2\r\n[C]\n"},
      {"subgroups and other spellings are other groups",
       "[Proxy Settings][Sub]\nx=1\n[proxy settings]\ny=2\n[Proxy Settings][$]\nz=3\n",
       "[Proxy Settings][Sub]\nx=1\n[proxy settings]\ny=2\n[Proxy Settings][$]\nz=3\n"},
      {"a key line that looks like a header is no header", "[A]\nk=[Proxy Settings]\n",
       "[A]\nk=[Proxy Settings]\n"},
  };
  for (const auto& c : cases) {
    const std::string locked = KioslavercWithLockedProxy(c.text, 4321);
    // A text that does not end in LF gets one before our group, so kept already shows that LF.
    EXPECT_EQ(locked, c.kept + kLockedGroup) << c.name;
    EXPECT_EQ(KioslavercWithLockedProxy(locked, 4321), locked) << c.name << ": twice";
  }
}

// Each original's "Proxy Settings" groups, when it has any, are its last groups. This is where the
// header promises the original back byte for byte. A missing original must give the empty text.
TEST(MachineSettingsKde, UnlockOfAnUnchangedFileGivesBackTheOriginalBytes) {
  const struct {
    const char* name;
    std::optional<std::string> original;
  } cases[] = {
      {"no file", kNoFile},
      {"empty", ""},
      {"no proxy group", "[General]\r\nfoo=bar\r\n"},
      {"proxy group last, CR LF",
       "[General]\nfoo=bar\n\n[Proxy Settings]\r\nProxyType=2\r\n"
       "Proxy Config Script=http://wpad/x.pac\r\n"},
      {"two proxy groups last, no final LF",
       "[A]\n[Proxy Settings]\nProxyType=1\n[Proxy Settings][$i]\nNoProxyFor=x"},
      {"nothing but the proxy group", "[Proxy Settings]\nProxyType=0\n"},
      {"comments before the group stay in place", "# school\n[Proxy Settings]\nProxyType=4\n"},
  };
  // value_or("") turns "no file" into the empty text the round trip must give.
  for (const auto& c : cases) {
    EXPECT_EQ(KioslavercWithoutLockedProxy(KioslavercWithLockedProxy(c.original, 4321), c.original),
              c.original.value_or(""))
        << c.name;
  }
}

// In the first case our group is the last "[Proxy Settings][$i]" group. Taking it out leaves
// "[A]\n[B]\nb=1\n", and the original's group is appended after "[B]", not at its old place before
// "[A]". The original's "[A]" is not copied; only its proxy groups are.
TEST(MachineSettingsKde, UnlockOfAChangedFile) {
  const std::string locked = kLockedGroup;
  const struct {
    const char* name;
    std::string current;
    std::optional<std::string> original;
    std::string expected;
  } cases[] = {
      {"a group added after ours stays; the original's go after it",
       "[A]\n" + locked + "[B]\nb=1\n", "[Proxy Settings]\nProxyType=2\n[A]\n",
       "[A]\n[B]\nb=1\n[Proxy Settings]\nProxyType=2\n"},
      {"a last line without LF gets one before the original's groups",
       "[A]\n" + locked + "[B]\nb=1", "[Proxy Settings]\nx=1\n",
       "[A]\n[B]\nb=1\n[Proxy Settings]\nx=1\n"},
      {"keys edited inside our group go with it", "[A]\n[Proxy Settings][$i]\nProxyType=0\nk=v\n",
       "[A]\n", "[A]\n"},
      {"no file before: our comment goes, lines added since stay",
       KioslavercWithLockedProxy(kNoFile, 4321) + "[B]\nb=1\n", kNoFile, "[B]\nb=1\n"},
      {"a proxy group put after ours: left as it is", locked + "[Proxy Settings]\nProxyType=0\n",
       "[Proxy Settings]\nProxyType=2\n", locked + "[Proxy Settings]\nProxyType=0\n"},
      {"our group gone: left as it is", "[A]\n", "[Proxy Settings]\nProxyType=2\n", "[A]\n"},
  };
  // "keys edited inside our group": a group counts as ours by its header alone, so the added key
  // k=v is taken out with it.
  for (const auto& c : cases) {
    EXPECT_EQ(KioslavercWithoutLockedProxy(c.current, c.original), c.expected) << c.name;
  }
}

// ---- Firefox --------------------------------------------------------------

constexpr char kCa[] = "/usr/local/share/ca-certificates/ombrel-ca.crt";
// Our Proxy policy for port 4321, as JSON text.
constexpr char kOurProxy[] =
    R"({"Mode":"manual","Locked":true,"HTTPProxy":"127.0.0.1:4321","SSLProxy":"127.0.0.1:4321",)"
    R"("UseHTTPProxyForAllProtocols":true,"Passthrough":"","AutoConfigURL":"","SOCKSProxy":""})";

// JSON text with "P" standing for our Proxy and "CA" for our CA path.
std::string WithOurs(std::string text) {
  // The search restarts from the text's start each time. It ends because the inserted proxy text
  // holds no "P" between quotes ("Passthrough" does not match). The 3 and the 4 are the lengths of
  // "P" and "CA" with their quotes.
  for (size_t at; (at = text.find("\"P\"")) != std::string::npos;) text.replace(at, 3, kOurProxy);
  for (size_t at; (at = text.find("\"CA\"")) != std::string::npos;) {
    text.replace(at, 4, std::string("\"") + kCa + "\"");
  }
  return text;
}
// A missing file stays missing, so kNoFile can go through the same cases.
std::optional<std::string> WithOurs(const std::optional<std::string>& text) {
  return text ? std::optional(WithOurs(*text)) : text;
}
// Throws on a bad text, which marks an error in the test's own table rather than in the code under
// test.
Json Expected(const std::string& text) {
  return Json::parse(WithOurs(text));
}

// The JSON of a result, in its order; null when it does not parse.
Json Parsed(const CPolicyText& result) {
  // nullptr means no parser callback. false turns a parse error into a discarded value instead of
  // an exception, so a bad output fails the comparison without throwing.
  return Json::parse(result.m_strText, nullptr, false);
}

// Json is ordered_json, whose objects keep the text's key order, so EXPECT_EQ also checks where
// each key was placed.
TEST(MachineSettingsFirefox, MergeKeepsTheAdministratorsPolicies) {
  // Non-ASCII UTF-8 bytes that must come through the parse and print unchanged in value.
  const std::string kUkrainian = "\xD0\x9F\xD0\xBE\xD1\x88\xD1\x83\xD0\xBA";
  // Closes the top-level object itself, so each case ends with it. The values sit at the edges of
  // number parsing: a negative zero, a huge double, the largest unsigned and smallest signed
  // 64-bit values, and 0.1. There is also an escaped NUL and quote.
  const std::string kNumbers =
      R"("n":[-0,1.5e300,18446744073709551615,-9223372036854775808,0.1],"s":"a\u0000\"/"})";
  const struct {
    const char* name;
    std::optional<std::string> existing;  // as for WithOurs()
    std::string expected;                 // as for Expected()
  } cases[] = {
      {"no file", kNoFile, R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA"]}}})"},
      {"an empty object", "{}", R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA"]}}})"},
      {"an administrator's file: their proxy replaced in place, their CA kept, ours appended",
       R"({"policies":{"DisableTelemetry":true,"Proxy":{"Mode":"system","Locked":false},)"
       R"("Certificates":{"ImportEnterpriseRoots":true,"Install":["/etc/ssl/school.pem"]},)"
       R"("Homepage":{"URL":"https://school.example/"}},"x-note":"kept"})",
       R"({"policies":{"DisableTelemetry":true,"Proxy":"P","Certificates":{)"
       R"("ImportEnterpriseRoots":true,"Install":["/etc/ssl/school.pem","CA"]},)"
       R"("Homepage":{"URL":"https://school.example/"}},"x-note":"kept"})"},
      {"our CA there already", R"({"policies":{"Certificates":{"Install":["/x.pem","CA"]}}})",
       R"({"policies":{"Certificates":{"Install":["/x.pem","CA"]},"Proxy":"P"}})"},
      {"a BOM and CR LF lines", "\xEF\xBB\xBF{\r\n  \"policies\": {}\r\n}\r\n",
       R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA"]}}})"},
      {"text, escapes and numbers as they were",
       R"({"policies":{"SearchEngines":{"Default":")" + kUkrainian + R"("}},)" + kNumbers,
       R"({"policies":{"SearchEngines":{"Default":")" + kUkrainian +
           R"("},"Proxy":"P","Certificates":{"Install":["CA"]}},)" + kNumbers},
      {"a key twice keeps its place and last value", R"({"policies":{"A":1,"B":2,"A":3}})",
       R"({"policies":{"A":3,"B":2,"Proxy":"P","Certificates":{"Install":["CA"]}}})"},
  };
  for (const auto& c : cases) {
    // existing goes through WithOurs, so a file may already hold our CA, as "our CA there already"
    // does. That case's Proxy is appended after Certificates because the file had none.
    const CPolicyText merged = FirefoxPoliciesWithProxy(WithOurs(c.existing), 4321, kCa);
    // ASSERT: with no text the comparisons below say nothing, so the test stops at the first case
    // that fails.
    ASSERT_TRUE(merged.m_bOk) << c.name << ": " << merged.m_strError;
    EXPECT_EQ(merged.m_strError, "") << c.name;
    EXPECT_EQ(Parsed(merged), Expected(c.expected)) << c.name << ":\n" << merged.m_strText;
    // The output fed back must come out byte for byte the same text, not only the same JSON.
    const CPolicyText again = FirefoxPoliciesWithProxy(merged.m_strText, 4321, kCa);
    EXPECT_EQ(again.m_strText, merged.m_strText) << c.name << ": merged twice";
  }
}

// Each bad text is tried three ways: to merge, as the current file of the reverse, and as its
// original. The third reason must carry the "the original file: " prefix.
TEST(MachineSettingsFirefox, FilesThatAreNoPoliciesGiveAReasonAndNoText) {
  const struct {
    const char* name;
    std::string text;
    const char* error;  // the start of the reason
  } cases[] = {
      {"empty file", "", "not valid JSON: "},
      {"cut short", R"({"policies": {"Proxy": )", "not valid JSON: "},
      {"a comment", "// school\n{}", "not valid JSON: "},
      {"a trailing comma", R"({"policies":{},})", "not valid JSON: "},
      {"text after the object", "{} {}", "not valid JSON: "},
      {"not UTF-8 in a string", "{\"a\":\"\xFF\xFE\"}", "not valid JSON: "},
      {"not UTF-8 outside strings", "\xC3\x28{}", "not valid JSON: "},
      {"an overlong encoding", "{\"a\":\"\xC0\xAF\"}", "not valid JSON: "},
      {"a lone surrogate escape", R"({"a":"\ud800"})", "not valid JSON: "},
      {"a control byte in a string", "{\"a\":\"\x01\"}", "not valid JSON: "},
      {"a number out of range", R"({"a":1e400})", "not valid JSON: "},
      {"half a BOM", "\xEF\xBB{}", "not valid JSON: "},
      {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "not valid JSON: "},
      {"nested too deep", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "nested more than 64"},
      {"top level an array", R"([{"policies":{}}])", "the top level is not an object"},
      {"top level a string", R"("policies")", "the top level is not an object"},
      {"policies a number", R"({"policies":3})", "\"policies\" is not an object"},
      {"policies null", R"({"policies":null})", "\"policies\" is not an object"},
      {"Certificates an array", R"({"policies":{"Certificates":["/x.pem"]}})",
       "\"Certificates\" is not an object"},
      {"Install a string", R"({"policies":{"Certificates":{"Install":"/x.pem"}}})",
       "\"Install\" is not an array"},
  };
  for (const auto& c : cases) {
    // The reason must be given and the text left empty. A reason ending in ": " must say what the
    // parser saw after it.
    const auto expectError = [&](const CPolicyText& result, const std::string& start,
                                 const char* what) {
      EXPECT_FALSE(result.m_bOk) << c.name << ": " << what;
      EXPECT_EQ(result.m_strText, "") << c.name << ": " << what;
      EXPECT_TRUE(result.m_strError.starts_with(start))
          << c.name << ": " << what << ": " << result.m_strError;
      if (start.ends_with(": ")) {
        EXPECT_GT(result.m_strError.size(), start.size()) << c.name << ": " << what;
      }
      // The reason quotes the input; it must still be printable as it is.
      for (const char byte : result.m_strError) {
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f)
            << c.name << ": " << what << ": byte " << int(byte) << " in " << result.m_strError;
      }
    };
    CPolicyText result;
    // The functions must return a reason, never throw, whatever the file holds.
    EXPECT_NO_THROW(result = FirefoxPoliciesWithProxy(c.text, 4321, kCa)) << c.name;
    expectError(result, c.error, "merging");
    EXPECT_NO_THROW(result = FirefoxPoliciesWithoutProxy(c.text, kNoFile, kCa)) << c.name;
    expectError(result, c.error, "as the current file");
    // "{}" is valid as the current file, so any error here comes from the original.
    EXPECT_NO_THROW(result = FirefoxPoliciesWithoutProxy("{}", c.text, kCa)) << c.name;
    expectError(result, std::string("the original file: ") + c.error, "as the original");
  }
}

// 65535 is the largest port a uint16_t holds, so the address text is at its longest. The CA path
// has a blank that must come through unchanged.
TEST(MachineSettingsFirefox, MergedFileReadsBackAsOurProxyAndCa) {
  const CPolicyText merged = FirefoxPoliciesWithProxy(kNoFile, 65535, "/etc/ombrel/ca cert.pem");
  ASSERT_TRUE(merged.m_bOk) << merged.m_strError;
  // Printed for people: two spaces a level, one key a line, a final LF.
  EXPECT_TRUE(merged.m_strText.starts_with(
      "{\n  \"policies\": {\n    \"Proxy\": {\n      \"Mode\": \"manual\",\n"))
      << merged.m_strText;
  // The last lines close "policies" at a two-space indent, then the top level, then the final LF.
  EXPECT_TRUE(merged.m_strText.ends_with("\n  }\n}\n")) << merged.m_strText;
  // Plain json here, since only key lookups follow and order does not matter.
  const nlohmann::json file = nlohmann::json::parse(merged.m_strText);
  const nlohmann::json& proxy = file["policies"]["Proxy"];
  EXPECT_EQ(proxy["Mode"], "manual");
  EXPECT_EQ(proxy["Locked"], true);
  EXPECT_EQ(proxy["HTTPProxy"], "127.0.0.1:65535");
  EXPECT_EQ(proxy["SSLProxy"], "127.0.0.1:65535");
  EXPECT_EQ(proxy["UseHTTPProxyForAllProtocols"], true);
  EXPECT_EQ(file["policies"]["Certificates"]["Install"],
            nlohmann::json::array({"/etc/ombrel/ca cert.pem"}));
}

// Both texts go through the marker tokens. In "policies taken out since", the original's Proxy
// makes a new "policies" after "other". With an original of "{}" there is nothing to put back, and
// "other" stays alone.
TEST(MachineSettingsFirefox, UnmergeGivesBackWhatWasThereAndKeepsWhatCameSince) {
  const struct {
    const char* name;
    std::optional<std::string> original;  // as for WithOurs()
    std::string current;                  // as for Expected()
    std::string expected;                 // as for Expected()
  } cases[] = {
      {"the original proxy comes back in place, our CA goes, a new policy stays",
       R"({"policies":{"Proxy":{"Mode":"system"},"Certificates":{"Install":["/etc/ssl/s.pem"]}}})",
       R"({"policies":{"Proxy":"P","Certificates":{"Install":["/etc/ssl/s.pem","CA"]},)"
       R"("BlockAboutConfig":true}})",
       R"({"policies":{"Proxy":{"Mode":"system"},"Certificates":{"Install":["/etc/ssl/s.pem"]},)"
       R"("BlockAboutConfig":true}})"},
      {"what we made goes", R"({"policies":{"DisableTelemetry":true}})",
       R"({"policies":{"DisableTelemetry":true,"Proxy":"P","Certificates":{"Install":["CA"]}}})",
       R"({"policies":{"DisableTelemetry":true}})"},
      {"a CA path added since stays, and so its Install", R"({"policies":{}})",
       R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA","/etc/ssl/new.pem"]}}})",
       R"({"policies":{"Certificates":{"Install":["/etc/ssl/new.pem"]}}})"},
      {"our CA path added again by hand goes too", R"({"policies":{}})",
       R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA","/x.pem","CA"]}}})",
       R"({"policies":{"Certificates":{"Install":["/x.pem"]}}})"},
      {"an empty Certificates that was there stays", R"({"policies":{"Certificates":{}}})",
       R"({"policies":{"Certificates":{"Install":["CA"]},"Proxy":"P"}})",
       R"({"policies":{"Certificates":{}}})"},
      {"an empty Install that was there stays", R"({"policies":{"Certificates":{"Install":[]}}})",
       R"({"policies":{"Certificates":{"Install":["CA"]},"Proxy":"P"}})",
       R"({"policies":{"Certificates":{"Install":[]}}})"},
      {"our CA path in the original stays", R"({"policies":{"Certificates":{"Install":["CA"]}}})",
       R"({"policies":{"Certificates":{"Install":["CA"]},"Proxy":"P"}})",
       R"({"policies":{"Certificates":{"Install":["CA"]}}})"},
      {"no file before", kNoFile, R"({"policies":{"Proxy":"P","Certificates":{"Install":["CA"]}}})",
       "{}"},
      {"no file before, a policy added since", kNoFile,
       R"({"policies":{"Proxy":"P","DisableSafeMode":true,"Certificates":{"Install":["CA"]}}})",
       R"({"policies":{"DisableSafeMode":true}})"},
      {"policies taken out since: the original proxy comes back",
       R"({"policies":{"Proxy":{"Mode":"none"}}})", R"({"other":1})",
       R"({"other":1,"policies":{"Proxy":{"Mode":"none"}}})"},
      {"policies taken out since, nothing to give back", "{}", R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& c : cases) {
    // current is made compact by dump() from the parsed case, with our proxy and CA already in it.
    const CPolicyText result =
        FirefoxPoliciesWithoutProxy(Expected(c.current).dump(), WithOurs(c.original), kCa);
    ASSERT_TRUE(result.m_bOk) << c.name << ": " << result.m_strError;
    // "our CA path added again by hand": every copy of our path goes, and the "/x.pem" added since
    // keeps Install alive.
    EXPECT_EQ(Parsed(result), Expected(c.expected)) << c.name << ":\n" << result.m_strText;
  }
}

// A merge and its reverse with nothing changed between them. The JSON must equal the original's in
// value and key order, not in bytes: indent, BOM and line ends may differ.
TEST(MachineSettingsFirefox, UnmergeOfAnUnchangedFileGivesBackTheOriginal) {
  const struct {
    const char* name;
    std::string original;  // as for WithOurs()
  } cases[] = {
      {"an empty object", "{}"},
      {"no policies yet", R"({"$schema":"x"})"},
      {"empty policies", "{\n  \"policies\": {}\n}\n"},
      {"an administrator's file",
       R"({"policies":{"DisableTelemetry":true,"Proxy":{"Mode":"autoConfig",)"
       R"("AutoConfigURL":"http://wpad/x.pac"},"Certificates":{"ImportEnterpriseRoots":true,)"
       R"("Install":["/etc/ssl/school.pem"]},"Homepage":{"URL":"https://s.example/"}}})"},
      {"policies after other keys, Certificates without Install",
       R"({"a":[1,2.5,null],"policies":{"Certificates":{"ImportEnterpriseRoots":false}}})"},
      {"our CA there already", R"({"policies":{"Certificates":{"Install":["CA","CA"]}}})"},
      {"a BOM", "\xEF\xBB\xBF{\"policies\":{\"Proxy\":{\"Mode\":\"none\"}}}"},
  };
  for (const auto& c : cases) {
    // "our CA there already" has our path twice, and both copies must survive because the original
    // held it.
    const std::string original = WithOurs(c.original);
    const CPolicyText merged = FirefoxPoliciesWithProxy(original, 4321, kCa);
    ASSERT_TRUE(merged.m_bOk) << c.name << ": " << merged.m_strError;
    const CPolicyText back = FirefoxPoliciesWithoutProxy(merged.m_strText, original, kCa);
    ASSERT_TRUE(back.m_bOk) << c.name << ": " << back.m_strError;
    EXPECT_EQ(Parsed(back), Json::parse(original)) << c.name << ":\n" << back.m_strText;
  }
}

// ---- Chromium -------------------------------------------------------------

TEST(MachineSettingsChromium, PolicyNamesOurProxyAndCa) {
  // The certificate text holds "+", "/" and "=" that must reach the JSON unchanged in value. The
  // starts_with check pins ProxySettings first, which the unordered comparison below does not.
  const std::string text = ChromiumPolicy(3130, "MIIBszCCAVmgAwIBAgIU+/=");
  EXPECT_TRUE(text.starts_with("{\n  \"ProxySettings\": {\n    \"ProxyMode\"")) << text;
  EXPECT_TRUE(text.ends_with("\n}\n")) << text;
  const nlohmann::json policy = nlohmann::json::parse(text);
  EXPECT_EQ(policy, nlohmann::json::parse(R"({"ProxySettings":{"ProxyMode":"fixed_servers",)"
                                          R"("ProxyServer":"127.0.0.1:3130","ProxyBypassList":""},)"
                                          R"("CACertificates":["MIIBszCCAVmgAwIBAgIU+/="]})"));
}

}  // namespace
