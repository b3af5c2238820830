/*
 * Checks which ANSI code page a process picks, ANSI decoding and encoding under the default CP936,
 * and UTF-8 decoding and encoding, which do not depend on the code page. Each test runs a table of
 * cases in one loop and tags every failure with the case name. The code-page choice is tested by
 * running this same binary again as a child with OMBREL_ACP set, because the parent's choice is
 * fixed at its first use.
 */
#include "platform/ansi.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {
namespace {

// The code page is chosen once per process, so another choice is checked in
// a child run of this program with OMBREL_ACP set; the child runs only the
// case below, which does nothing in a normal run.
constexpr const char* kChildFlag = "OMBREL_ANSI_TEST_CHILD";

// Tests that expect CP936 call this first and skip when the run was started with a non-empty
// OMBREL_ACP; an empty value counts as unset.
bool OwnCodePageIsDefault() {
  const char* env = std::getenv("OMBREL_ACP");
  return env == nullptr || *env == '\0';
}

TEST(AnsiCodePageTest, DefaultsToCp936) {
  if (!OwnCodePageIsDefault()) GTEST_SKIP() << "OMBREL_ACP is set for this run";
  EXPECT_EQ("CP936", AnsiCodePage());
}

// The child flag carries the name the parent expects. Only under CP950 does the child also decode
// a double-byte pair; the CP932 child checks just the name.
TEST(AnsiCodePageChild, ReportsCodePage) {
  const char* expected = std::getenv(kChildFlag);
  if (expected == nullptr) GTEST_SKIP() << "runs only as a child of ChosenFromEnvironment";
  EXPECT_EQ(expected, AnsiCodePage());
  if (AnsiCodePage() == "CP950") {
    char32_t c = 0;
    EXPECT_EQ(2u, DecodeAnsiChar("\xA4\xA4", 2, &c));  // Big5 for U+4E2D
    EXPECT_EQ(U'\u4E2D', c);
  }
}

TEST(AnsiCodePageTest, ChosenFromEnvironment) {
  struct Case {
    const char* acp;
    const char* expected;
  } cases[] = {{"CP950", "CP950"}, {"CP932", "CP932"}, {"NO-SUCH-CODE-PAGE", "CP936"}};
  // The child's test report goes to /dev/null rather than into the parent's output.
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  for (const Case& c : cases) {
    // Both variables are removed right after the child starts, so this process's own environment
    // stays at the default for its later tests.
    setenv("OMBREL_ACP", c.acp, 1);
    setenv(kChildFlag, c.expected, 1);
    StartOptions options;
    options.stdoutFd = devNull;
    const int pid =
        StartProcess("\"" + ModulePath() + "\" --gtest_filter=AnsiCodePageChild.*", options);
    unsetenv("OMBREL_ACP");
    unsetenv(kChildFlag);
    ASSERT_GT(pid, 0) << c.acp;
    int exitCode = -1;
    EXPECT_EQ(WaitResult::kExited, WaitProcess(pid, 60000, nullptr, &exitCode)) << c.acp;
    // A gtest exit code of 0 means every test the filter selected passed in the child, its name
    // check included.
    EXPECT_EQ(0, exitCode) << "OMBREL_ACP=" << c.acp;
  }
  CloseFd(devNull);
}

// The taken counts show where the next character starts. After 0x80 the 'A' is left for the next
// call, because 0x80 starts no pair. A lead byte whose trail forms no pair, or that the end cuts
// off, is one byte of kNoChar.
TEST(DecodeAnsiCharTest, Cp936) {
  if (!OwnCodePageIsDefault()) GTEST_SKIP() << "OMBREL_ACP is set for this run";
  struct Case {
    const char* name;
    std::string bytes;
    size_t taken;
    char32_t codePoint;
  } cases[] = {
      {"ascii", "A", 1, U'A'},
      {"double-byte", "\xD6\xD0", 2, U'\u4E2D'},
      {"double-byte below U+0800", "\xA1\xA4", 2, U'\u00B7'},
      {"euro, a single byte", "\x80", 1, U'\u20AC'},
      {"euro before ascii", std::string("\x80") + "A", 1, U'\u20AC'},
      {"lead byte with a trail no pair has", "\x81\x20", 1, kNoChar},
      {"lead byte cut off by the end", "\xD6", 1, kNoChar},
      {"byte no character starts", "\xFF\xA1", 1, kNoChar},
  };
  for (const Case& c : cases) {
    char32_t codePoint = 0;
    EXPECT_EQ(c.taken, DecodeAnsiChar(c.bytes.data(), c.bytes.size(), &codePoint)) << c.name;
    EXPECT_EQ(c.codePoint, codePoint) << c.name;
  }
  // An empty input takes 0 bytes; the output is not checked, so it is left uninitialised.
  char32_t unused;
  EXPECT_EQ(0u, DecodeAnsiChar("", 0, &unused));
}

// The nul case uses std::string(1, '\0') because a string literal would give an empty string.
TEST(EncodeAnsiCharTest, Cp936) {
  if (!OwnCodePageIsDefault()) GTEST_SKIP() << "OMBREL_ACP is set for this run";
  struct Case {
    const char* name;
    char32_t codePoint;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"ascii", U'A', true, "A"},
      {"nul", 0, true, std::string(1, '\0')},
      {"double-byte", U'\u4E2D', true, "\xD6\xD0"},
      {"below U+0800", U'\u00B7', true, "\xA1\xA4"},
      {"single byte", U'\u20AC', true, "\x80"},
      {"missing from the code page", U'\u0410' + 0x1000, false, ""},
      {"above the BMP", U'\U0001F600', false, ""},
      {"surrogate", 0xD800, false, ""},
      {"beyond Unicode", 0x110000, false, ""},
      {"no character", kNoChar, false, ""},
  };
  for (const Case& c : cases) {
    // The output starts as "x", so each case proves that a success appends rather than overwrites
    // and that a failure appends nothing.
    std::string out = "x";
    EXPECT_EQ(c.ok, EncodeAnsiChar(c.codePoint, &out)) << c.name;
    EXPECT_EQ("x" + c.bytes, out) << c.name;
  }
}

// A cut-off lead takes continuation bytes only up to the first byte that isn't one. So "\xE4\xB8A"
// takes two bytes and leaves 'A' for the next call. The three-byte overlong form decodes to its
// value, while the two-byte one is kNoChar.
TEST(DecodeUtf8CharTest, Sequences) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t taken;
    char32_t codePoint;
  } cases[] = {
      {"ascii", "A", 1, U'A'},
      {"two bytes", "\xC2\xB7", 2, U'\u00B7'},
      {"three bytes", "\xE4\xB8\xAD", 3, U'\u4E2D'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"overlong three bytes read as always", "\xE0\x82\xB7", 3, U'\u00B7'},
      {"overlong two bytes", "\xC0\x81", 2, kNoChar},
      {"four bytes beyond U+10FFFF", "\xF4\x90\x80\x80", 4, kNoChar},
      {"three bytes cut off", "\xE4\xB8", 2, kNoChar},
      {"three bytes cut by ascii",
       "\xE4\xB8"
       "A",
       2, kNoChar},
      {"lead before ascii",
       "\xE4"
       "AB",
       1, kNoChar},
      {"stray continuation", "\xB8\xAD", 1, kNoChar},
      {"byte no sequence starts", "\xFF", 1, kNoChar},
  };
  for (const Case& c : cases) {
    char32_t codePoint = 0;
    EXPECT_EQ(c.taken, DecodeUtf8Char(c.bytes.data(), c.bytes.size(), &codePoint)) << c.name;
    EXPECT_EQ(c.codePoint, codePoint) << c.name;
  }
}

// There is one case per UTF-8 length, then a lone surrogate and kNoChar, each written as a single
// "?".
TEST(AppendUtf8Test, EveryLength) {
  struct Case {
    char32_t codePoint;
    std::string utf8;
  } cases[] = {{U'A', "A"},
               {U'\u00B7', "\xC2\xB7"},
               {U'\u4E2D', "\xE4\xB8\xAD"},
               {U'\U0001F600', "\xF0\x9F\x98\x80"},
               {0xDC00, "?"},
               {kNoChar, "?"}};
  for (const Case& c : cases) {
    std::string out;
    AppendUtf8(c.codePoint, &out);
    // The cast makes the failure message print the code point as a hex number.
    EXPECT_EQ(c.utf8, out) << "U+" << std::hex << static_cast<uint32_t>(c.codePoint);
  }
}

}  // namespace
}  // namespace platform
