/*
 * Checks that FormatDecisionLine turns every verdict, and hostile field content, into exactly one
 * line of six fields that ParseDecisionLine reads back. It also checks that the parser refuses any
 * other shape, and that DecisionTime writes local time with a colon-separated offset under several
 * zones. Line builds records with a fixed time so expected lines can be spelled out in full. The
 * time test sets TZ through ScopedEnv and calls tzset after each change so the C library rereads
 * the zone.
 */
#include "proxy/decision_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "testing/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

// The fixed time field makes each expected line a literal; passing an empty account checks that it
// is written as the '-' marker.
CDecisionLine Line(EDecisionVerdict verdict, EMatchedList list, const std::string& host,
                   const std::string& url, const std::string& account = "alice") {
  CDecisionLine line;
  line.m_strTime = "2026-12-14T09:05:03+01:00";
  line.m_strAccount = account;
  line.m_eVerdict = verdict;
  line.m_eList = list;
  line.m_strHost = host;
  line.m_strUrl = url;
  return line;
}

// Every verdict, and the hosts and URLs a client can make up: each must stay
// one line of six fields, and read back as written.
TEST(DecisionLineTest, EveryVerdictAndHostileValuesStayOneLineOfSixFields) {
  // Each case pairs a record with its exact written form; the expected text shows tabs, line
  // feeds, carriage returns, blanks, DEL, NUL, bytes above 0x7E and backslashes each becoming a
  // four-character \xHH escape.
  const struct {
    const char* name;
    CDecisionLine line;
    const char* written;
  } cases[] = {
      {"black host", Line(EDV_BLACK, EML_HOST, "black.example", "http://black.example/"),
       "2026-12-14T09:05:03+01:00\talice\tblack\thost\tblack.example\thttp://black.example/\n"},
      {"black url", Line(EDV_BLACK, EML_URL, "a.example", "http://a.example/ads/x?y=1"),
       "2026-12-14T09:05:03+01:00\talice\tblack\turl\ta.example\thttp://a.example/ads/x?y=1\n"},
      {"danger", Line(EDV_DANGER, EML_HOST, "d.example", "http://d.example/"),
       "2026-12-14T09:05:03+01:00\talice\tdanger\thost\td.example\thttp://d.example/\n"},
      {"image", Line(EDV_IMAGE, EML_URL, "i.example", "http://i.example/p.gif"),
       "2026-12-14T09:05:03+01:00\talice\timage\turl\ti.example\thttp://i.example/p.gif\n"},
      {"port of a tunnel", Line(EDV_PORT, EML_NONE, "mail.example", ""),
       "2026-12-14T09:05:03+01:00\talice\tport\t-\tmail.example\t-\n"},
      {"control", Line(EDV_CONTROL, EML_NONE, "pause", "http://pause/"),
       "2026-12-14T09:05:03+01:00\talice\tcontrol\t-\tpause\thttp://pause/\n"},
      {"allowed tunnel, no account told", Line(EDV_ALLOWED, EML_NONE, "ok.example", "", ""),
       "2026-12-14T09:05:03+01:00\t-\tallowed\t-\tok.example\t-\n"},
      {"dropped count", Line(EDV_DROPPED, EML_NONE, "", "12", ""),
       "2026-12-14T09:05:03+01:00\t-\tdropped\t-\t-\t12\n"},
      {"a forged second line in the URL",
       Line(EDV_BLACK, EML_URL, "a.example",
            "http://a.example/x\r\n2026-12-14T09:05:04+01:00\tbob\tallowed\t-\tb\t-"),
       "2026-12-14T09:05:03+01:00\talice\tblack\turl\ta.example\thttp://a.example/"
       "x\\x0d\\x0a2026-12-14T09:05:04+01:00\\x09bob\\x09allowed\\x09-\\x09b\\x09-\n"},
      {"tab, blank and DEL in the host", Line(EDV_BLACK, EML_HOST, "a\tb c\x7f", "-"),
       "2026-12-14T09:05:03+01:00\talice\tblack\thost\ta\\x09b\\x20c\\x7f\t\\x2d\n"},
      {"bytes above 0x7F and a backslash",
       Line(EDV_DANGER, EML_URL, "\xc3\xa9t\xc3\xa9.example", "http://x/\\\xff\x80"),
       "2026-12-14T09:05:03+01:00\talice\tdanger\turl\t\\xc3\\xa9t\\xc3\\xa9.example\t"
       "http://x/\\x5c\\xff\\x80\n"},
      {"a NUL and a lone escape look-alike", Line(EDV_BLACK, EML_URL, std::string("a\0b", 3), "\\x0a"),
       "2026-12-14T09:05:03+01:00\talice\tblack\turl\ta\\x00b\t\\x5cx0a\n"},
      {"an account name with a line feed", Line(EDV_BLACK, EML_HOST, "h", "u", "ev\nil"),
       "2026-12-14T09:05:03+01:00\tev\\x0ail\tblack\thost\th\tu\n"},
  };
  // For each case: the exact bytes, a single line feed at the end, then a round trip through the
  // parser.
  for (const auto& c : cases) {
    const std::string written = FormatDecisionLine(c.line);
    EXPECT_EQ(written, c.written) << c.name;
    // The only line feed must be the last byte; a raw line feed left inside any field would be
    // found earlier and fail here.
    ASSERT_EQ(written.find('\n'), written.size() - 1) << c.name;
    CDecisionLine read;
    // The parser takes the line without its line feed, as a reader splitting the file on line
    // feeds would hand it over.
    ASSERT_TRUE(ParseDecisionLine(std::string_view(written).substr(0, written.size() - 1), &read))
        << c.name;
    // Verdict and list must come back as the same enum values, which holds only while the word
    // tables follow the enums' order.
    EXPECT_EQ(read.m_eVerdict, c.line.m_eVerdict) << c.name;
    EXPECT_EQ(read.m_eList, c.line.m_eList) << c.name;
    // The fields read back are kept as written: escaped.
    EXPECT_EQ(read.m_strAccount, EscapeDecisionField(c.line.m_strAccount)) << c.name;
    EXPECT_EQ(read.m_strHost, EscapeDecisionField(c.line.m_strHost)) << c.name;
    EXPECT_EQ(read.m_strUrl, EscapeDecisionField(c.line.m_strUrl)) << c.name;
  }
}

TEST(DecisionLineTest, ParsingRefusesAnythingButTheWrittenShape) {
  // A line the parser must accept; most bad cases below differ from it in one field, one byte or
  // one tab.
  const std::string good = "2026-12-14T09:05:03+01:00\talice\tblack\thost\th\tu";
  CDecisionLine line;
  ASSERT_TRUE(ParseDecisionLine(good, &line));
  EXPECT_EQ(line.m_strTime, "2026-12-14T09:05:03+01:00");
  EXPECT_EQ(line.m_strAccount, "alice");
  EXPECT_EQ(line.m_strHost, "h");
  EXPECT_EQ(line.m_strUrl, "u");
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"five fields", "2026-12-14T09:05:03+01:00\talice\tblack\thost\th"},
      {"seven fields", good + "\tmore"},
      {"an empty field", "2026-12-14T09:05:03+01:00\talice\tblack\thost\t\tu"},
      {"a trailing tab", good + "\t"},
      {"time without offset", "2026-12-14T09:05:03\talice\tblack\thost\th\tu"},
      {"time with a letter", "2026-12-1xT09:05:03+01:00\talice\tblack\thost\th\tu"},
      {"time with Z", "2026-12-14T09:05:03Z+01:0\talice\tblack\thost\th\tu"},
      {"unknown verdict", "2026-12-14T09:05:03+01:00\talice\tblocked\thost\th\tu"},
      {"verdict in capitals", "2026-12-14T09:05:03+01:00\talice\tBLACK\thost\th\tu"},
      {"unknown list", "2026-12-14T09:05:03+01:00\talice\tblack\tdomain\th\tu"},
      {"a raw blank", "2026-12-14T09:05:03+01:00\talice\tblack\thost\th h\tu"},
      {"a raw byte above 0x7E", "2026-12-14T09:05:03+01:00\talice\tblack\thost\th\xe9\tu"},
      {"a carriage return", good + "\r"},
      {"a NUL", std::string("2026-12-14T09:05:03+01:00\talice\tblack\thost\th\0\tu", 47)},
  };
  // One CDecisionLine is reused across cases; only the return value is checked, not what the line
  // holds after a refusal.
  for (const auto& c : bad) EXPECT_FALSE(ParseDecisionLine(c.text, &line)) << c.name;
}

// Local time with its offset east of UTC, whatever the zone: whole hours,
// half hours, and west of UTC.
TEST(DecisionLineTest, TimeIsLocalWithItsOffset) {
  // 2026-12-14 08:05:03 UTC.
  const auto time = std::chrono::system_clock::from_time_t(1797235503);
  const struct {
    const char* zone;  // POSIX form: the offset is west of UTC
    const char* written;
  } cases[] = {
      {"UTC0", "2026-12-14T08:05:03+00:00"},
      {"CET-1", "2026-12-14T09:05:03+01:00"},
      {"IST-5:30", "2026-12-14T13:35:03+05:30"},
      {"NST3:30", "2026-12-14T04:35:03-03:30"},
      {"AAA11", "2026-12-13T21:05:03-11:00"},
  };
  // POSIX zones count west of UTC: CET-1 is one hour east, so 08:05:03 UTC is written
  // 09:05:03+01:00, and AAA11 goes eleven hours back across midnight to the day before.
  for (const auto& c : cases) {
    ScopedEnv zone("TZ", std::string(c.zone));
    // Without tzset the C library could keep the zone it read before ScopedEnv changed TZ, and
    // every case would format in the same zone.
    tzset();
    EXPECT_EQ(DecisionTime(time), c.written) << c.zone;
  }
  // Rereads TZ after the loop's last ScopedEnv has gone out of scope, so the C library's zone
  // follows the environment as it now stands rather than the last case's zone.
  tzset();
}

}  // namespace
