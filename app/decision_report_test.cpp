/*
 * Tests the decision-log report end to end. Lines are built with FormatDecisionLine, so they take
 * the form ParseDecisionLine reads. They are fed through AddDecisionLogText or a
 * CDecisionLogReader and checked as counts, exact text and parsed JSON. Further tests run
 * ReadDecisionLogFolder and ReportCommand on temporary folders. Most cases use the week 2026-12-08
 * to 2026-12-14, and the day arithmetic tests pin the time zone for their scope.
 */
#include "app/decision_report.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_util.h"
#include "support/string_util.h"
#include "testing/log_test_util.h"
#include "testing/scoped_env.h"

namespace {

using logging_test::LocalTime;

// One line as the proxy writes it, at ten in the morning of `day`.
std::string Decision(const std::string& day, const std::string& account, EDecisionVerdict verdict,
                     const std::string& host, const std::string& url = "") {
  CDecisionLine line;
  line.m_strTime = day + "T10:00:00+01:00";
  line.m_strAccount = account;
  line.m_eVerdict = verdict;
  line.m_eList = verdict == EDV_ALLOWED ? EML_NONE : EML_HOST;
  line.m_strHost = host;
  line.m_strUrl = url.empty() ? "http://" + host + "/" : url;
  return FormatDecisionLine(line);
}

std::string Dropped(const std::string& day, const std::string& count) {
  // Only the time, the verdict and the url are set; the count goes in the url field, where
  // DroppedCount reads it.
  CDecisionLine line;
  line.m_strTime = day + "T10:00:00+01:00";
  line.m_eVerdict = EDV_DROPPED;
  line.m_strUrl = count;
  return FormatDecisionLine(line);
}

std::string Repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// The seven days that ReportCommand's default of seven gives when today is 2026-12-14.
CReportOptions Week(const std::string& account = "") {
  return CReportOptions{"2026-12-08", "2026-12-14", account};
}

CDecisionReport ReportOf(const std::string& text, const CReportOptions& options) {
  // The text is read as one file, so an unterminated last line counts as cut.
  CDecisionReport report;
  AddDecisionLogText(text, options, &report);
  return report;
}

// "account/day" of every (account, day) in the report, in its order.
std::vector<std::string> Keys(const CDecisionReport& report) {
  // Accounts come in byte order and days newest first, the order of the report's maps.
  std::vector<std::string> keys;
  for (const auto& [account, days] : report.Accounts()) {
    for (const auto& [day, counts] : days) keys.push_back(account + "/" + day);
  }
  return keys;
}

const CDayDecisions* Find(const CDecisionReport& report, const std::string& account,
                          const std::string& day) {
  // nullptr when the account or day has no counts, so a case can assert presence before reading
  // them.
  const auto found = report.Accounts().find(account);
  if (found == report.Accounts().end()) return nullptr;
  const auto counts = found->second.find(day);
  return counts == found->second.end() ? nullptr : &counts->second;
}

bool IsPrintableText(const std::string& text) {
  // char may be signed, so bytes from 0x80 up are negative and fail c < 0x20 along with the
  // control bytes.
  for (const char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Two accounts over several days, every verdict, lines before and after the
// week, and three dropped lines.
std::string MixedLog() {
  // Within the week, alice's 14th holds 4 allowed and 9 refused: black 4 over two hosts, danger 2,
  // and image, port and control 1 each. Her 7th and 15th fall outside the week. The dropped lines
  // count 17, then 0 for "x7", then 1000 on the 1st, which is outside the week.
  return Repeat(Decision("2026-12-14", "alice", EDV_ALLOWED, "ok.example"), 4) +
         Repeat(Decision("2026-12-14", "alice", EDV_BLACK, "black.example"), 3) +
         Decision("2026-12-14", "alice", EDV_BLACK, "other.example") +
         Repeat(Decision("2026-12-14", "alice", EDV_DANGER, "danger.example"), 2) +
         Decision("2026-12-14", "alice", EDV_IMAGE, "ads.example") +
         Decision("2026-12-14", "alice", EDV_PORT, "black.example", "-") +
         Decision("2026-12-14", "alice", EDV_CONTROL, "127.0.0.1") +
         Decision("2026-12-08", "alice", EDV_BLACK, "first.example") +
         Decision("2026-12-07", "alice", EDV_BLACK, "before.example") +
         Decision("2026-12-15", "alice", EDV_BLACK, "after.example") +
         Repeat(Decision("2026-12-13", "bob", EDV_ALLOWED, "ok.example"), 2) +
         Decision("2026-12-13", "bob", EDV_DANGER, "danger.example") + Dropped("2026-12-14", "17") +
         Dropped("2026-12-13", "x7") + Dropped("2026-12-01", "1000");
}

TEST(DecisionReportCount, EveryVerdictPerAccountAndDay) {
  const CDecisionReport report = ReportOf(MixedLog(), Week());
  // Alice's days come newest first, and her out-of-week days are absent.
  EXPECT_EQ(Keys(report),
            (std::vector<std::string>{"alice/2026-12-14", "alice/2026-12-08", "bob/2026-12-13"}));
  struct Expected {
    const char* account;
    const char* day;
    uint64_t verdicts[kDecisionVerdictCount];
    uint64_t refused;
    std::map<std::string, uint64_t> hosts;
  };
  // One slot per verdict value. The dropped slot is 0 everywhere, because dropped lines are never
  // counted per day.
  const Expected cases[] = {
      {"alice",
       "2026-12-14",
       {4, 4, 2, 1, 1, 1, 0},
       9,
       {{"black.example", 4},
        {"other.example", 1},
        {"danger.example", 2},
        {"ads.example", 1},
        {"127.0.0.1", 1}}},
      {"alice", "2026-12-08", {0, 1, 0, 0, 0, 0, 0}, 1, {{"first.example", 1}}},
      {"bob", "2026-12-13", {2, 0, 1, 0, 0, 0, 0}, 1, {{"danger.example", 1}}},
  };
  for (const Expected& expected : cases) {
    SCOPED_TRACE(std::string(expected.account) + " " + expected.day);
    const CDayDecisions* counts = Find(report, expected.account, expected.day);
    ASSERT_NE(counts, nullptr);
    for (int verdict = 0; verdict < kDecisionVerdictCount; ++verdict) {
      EXPECT_EQ(counts->m_nVerdicts[verdict], expected.verdicts[verdict])
          << VerdictWord(static_cast<EDecisionVerdict>(verdict));
    }
    EXPECT_EQ(counts->Refused(), expected.refused);
    // Copied into an ordered map so the comparison doesn't depend on the unordered map's iteration
    // order.
    const std::map<std::string, uint64_t> hosts(counts->m_refusedHosts.begin(),
                                                counts->m_refusedHosts.end());
    EXPECT_EQ(hosts, expected.hosts);
  }
  // "x7" is no number; the line of 2026-12-01 lies before the week.
  EXPECT_EQ(report.Dropped(), 17u);
  EXPECT_EQ(report.Unreadable(), 0u);
  EXPECT_EQ(report.Cut(), 0u);
}

TEST(DecisionReportCount, DaysAndAccountFilters) {
  struct Case {
    const char* name;
    CReportOptions options;
    std::vector<std::string> keys;
    uint64_t dropped;
  };
  // Dropped lines follow the day bounds but not the account. That gives 17 in every week case, 17
  // + 0 + 1000 = 1017 with no bounds, and 0 for a November range. An empty last day leaves later
  // days in, so the 15th shows up.
  const Case cases[] = {
      {"no bounds",
       {"", "", ""},
       {"alice/2026-12-15", "alice/2026-12-14", "alice/2026-12-08", "alice/2026-12-07",
        "bob/2026-12-13"},
       1017},
      {"one day", {"2026-12-14", "2026-12-14", ""}, {"alice/2026-12-14"}, 17},
      {"first day only",
       {"2026-12-13", "", ""},
       {"alice/2026-12-15", "alice/2026-12-14", "bob/2026-12-13"},
       17},
      {"account", Week("bob"), {"bob/2026-12-13"}, 17},
      {"account of no line", Week("carol"), {}, 17},
      {"account is exact", Week("Alice"), {}, 17},
      {"days before any line", {"2026-11-01", "2026-11-07", ""}, {}, 0},
  };
  for (const Case& c : cases) {
    const CDecisionReport report = ReportOf(MixedLog(), c.options);
    EXPECT_EQ(Keys(report), c.keys) << c.name;
    EXPECT_EQ(report.Dropped(), c.dropped) << c.name;
  }
}

TEST(DecisionReportCount, DroppedCountsSum) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t dropped;
  };
  // A leading sign makes a field count 0, and leading zeros are ignored. The maximum plus 1 stays
  // at the maximum, and a 23-digit number alone pins there too.
  const Case cases[] = {
      {"summed", Dropped("2026-12-14", "3") + Dropped("2026-12-13", "40"), 43},
      {"no number", Dropped("2026-12-14", "12a") + Dropped("2026-12-14", "-"), 0},
      {"sign", Dropped("2026-12-14", "+5") + Dropped("2026-12-14", "5"), 5},
      {"leading zeros", Dropped("2026-12-14", "0009"), 9},
      {"the sum stops at the largest count",
       Dropped("2026-12-14", "18446744073709551615") + Dropped("2026-12-14", "1") +
           Dropped("2026-12-14", "99999999999999999999999"),
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    const CDecisionReport report = ReportOf(c.text, Week());
    EXPECT_EQ(report.Dropped(), c.dropped) << c.name;
    EXPECT_TRUE(report.Accounts().empty()) << c.name;
  }
}

TEST(DecisionReportReader, UnreadableAndCutLines) {
  const std::string good = Decision("2026-12-14", "alice", EDV_ALLOWED, "ok.example");
  // A line of exactly the longest length, its url padded.
  const std::string shortUrl = Decision("2026-12-14", "alice", EDV_ALLOWED, "ok.example", "u");
  // Drops the line feed and pads the url with 'u' until the line is exactly kMaxDecisionLineBytes
  // bytes, then adds a new line feed: the longest line Feed still reads.
  const std::string longest = shortUrl.substr(0, shortUrl.size() - 1) +
                              std::string(kMaxDecisionLineBytes - (shortUrl.size() - 1), 'u') +
                              "\n";
  struct Case {
    const char* name;
    std::string text;
    uint64_t allowed;
    uint64_t unreadable;
    uint64_t cut;
  };
  // An empty line, a kept carriage return and a raw byte each make a line unreadable. A final
  // piece without a line feed is counted only as cut, even when it is over the limit. An overlong
  // line that does end in a line feed is unreadable instead.
  const Case cases[] = {
      {"nothing", "", 0, 0, 0},
      {"good lines", good + good, 2, 0, 0},
      {"cut last line", good + good.substr(0, good.size() - 1), 1, 0, 1},
      {"cut after one byte", good + "2", 1, 0, 1},
      {"malformed line", good + "garbage\n" + good, 2, 1, 0},
      {"empty line", good + "\n" + good, 2, 1, 0},
      {"carriage return", good.substr(0, good.size() - 1) + "\r\n" + good, 1, 1, 0},
      {"unknown verdict", "2026-12-14T10:00:00+01:00\talice\tmaybe\t-\th\tu\n" + good, 1, 1, 0},
      {"seven fields", "2026-12-14T10:00:00+01:00\talice\tallowed\t-\th\tu\tx\n", 0, 1, 0},
      {"raw byte in a field", "2026-12-14T10:00:00+01:00\tal\xe9\tallowed\t-\th\tu\n", 0, 1, 0},
      {"longest line", longest + good, 2, 0, 0},
      {"overlong line", std::string(kMaxDecisionLineBytes + 1, 'a') + "\n" + good, 1, 1, 0},
      {"overlong cut line", good + std::string(kMaxDecisionLineBytes + 1, 'a'), 1, 0, 1},
  };
  for (const Case& c : cases) {
    const CDecisionReport report = ReportOf(c.text, Week());
    const CDayDecisions* counts = Find(report, "alice", "2026-12-14");
    // A case with no line for alice on the 14th reads as 0 allowed.
    EXPECT_EQ(counts == nullptr ? 0 : counts->m_nVerdicts[EDV_ALLOWED], c.allowed) << c.name;
    EXPECT_EQ(report.Unreadable(), c.unreadable) << c.name;
    EXPECT_EQ(report.Cut(), c.cut) << c.name;
  }
}

// A file read in pieces gives the report of the whole file, wherever the
// pieces are cut.
TEST(DecisionReportReader, PiecesCutAnywhereGiveTheSameReport) {
  // One file mixing a refusal, a malformed line, an empty line, a dropped count and lines of two
  // accounts, so each counter takes part in the comparison.
  const std::string text = Decision("2026-12-14", "alice", EDV_BLACK, "black.example") +
                           "garbage\n\n" + Dropped("2026-12-14", "6") +
                           Decision("2026-12-13", "bob", EDV_ALLOWED, "ok.example") +
                           Decision("2026-12-14", "bob", EDV_PORT, "p.example");
  // The second version drops the last 5 bytes, so the split must also carry a cut last line
  // through both Feed calls.
  for (const std::string& file : {text, text.substr(0, text.size() - 5)}) {
    const std::string whole = ReportJson(ReportOf(file, Week()), Week());
    // Every split from 0 to the full size is tried, empty pieces included. The JSON of the whole
    // read is the reference, since it holds every count and host.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
      CDecisionReport report;
      CDecisionLogReader reader(Week(), &report);
      reader.Feed(std::string_view(file).substr(0, cut));
      reader.Feed(std::string_view(file).substr(cut));
      reader.Finish();
      ASSERT_EQ(ReportJson(report, Week()), whole) << "cut at " << cut;
    }
  }
}

TEST(DecisionReportText, SmallReportExactly) {
  const std::string text = Repeat(Decision("2026-12-14", "alice", EDV_BLACK, "black.example"), 2) +
                           Decision("2026-12-14", "alice", EDV_DANGER, "danger.example") +
                           Repeat(Decision("2026-12-14", "alice", EDV_ALLOWED, "ok.example"), 3) +
                           Decision("2026-12-13", "alice", EDV_PORT, "10.0.0.1", "-") +
                           Decision("2026-12-14", "bob", EDV_ALLOWED, "ok.example") +
                           Dropped("2026-12-14", "4") + "garbage\n" +
                           "2026-12-14T10:00:00+01:00\tbob";
  // bob gets no host section because none of his lines was refused. The three loss lines come from
  // the dropped 4, the "garbage" line, and the unterminated bob line at the end.
  EXPECT_EQ(ReportText(ReportOf(text, Week()), Week()),
            "Decisions from 2026-12-08 to 2026-12-14\n"
            "\n"
            "account  day         refused  black  danger  image  port  control  allowed\n"
            "alice    2026-12-14        3      2       1      0     0        0        3\n"
            "alice    2026-12-13        1      0       0      0     1        0        0\n"
            "bob      2026-12-14        0      0       0      0     0        0        1\n"
            "\n"
            "alice, 2026-12-14: most refused hosts\n"
            "  refused  host\n"
            "        2  black.example\n"
            "        1  danger.example\n"
            "\n"
            "alice, 2026-12-13: most refused hosts\n"
            "  refused  host\n"
            "        1  10.0.0.1\n"
            "\n"
            "Lines lost while writing the log: 4\n"
            "Unreadable lines skipped: 1\n"
            "Lines cut short (a crash while writing): 1\n");
}

TEST(DecisionReportText, NothingInRange) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The loss lines still follow the "No decisions" sentence. The old line falls outside the week,
  // while the dropped count of 2 and the unreadable "x" line do not depend on any account row.
  const Case cases[] = {
      {"no lines", "", "No decisions logged from 2026-12-08 to 2026-12-14.\n"},
      {"only older lines and losses",
       Decision("2026-12-01", "alice", EDV_BLACK, "b.example") + Dropped("2026-12-14", "2") + "x\n",
       "No decisions logged from 2026-12-08 to 2026-12-14.\n"
       "\n"
       "Lines lost while writing the log: 2\n"
       "Unreadable lines skipped: 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportText(ReportOf(c.text, Week()), Week()), c.expected) << c.name;
  }
}

TEST(DecisionReportText, TopTwentyHostsTiesByName) {
  // c 5 times, b and a 3 times each, then 22 hosts once each: 17 of those
  // make the twenty, by name.
  std::string text = Repeat(Decision("2026-12-14", "alice", EDV_BLACK, "c.example"), 5) +
                     Repeat(Decision("2026-12-14", "alice", EDV_DANGER, "b.example"), 3) +
                     Repeat(Decision("2026-12-14", "alice", EDV_IMAGE, "a.example"), 3);
  // Written from 21 down to 0, so the input order differs from the expected order of names.
  for (int i = 21; i >= 0; --i) {
    text += Decision("2026-12-14", "alice", EDV_BLACK, FormatString("one-%.2d.example", i));
  }
  const CDecisionReport report = ReportOf(text, Week());
  const std::vector<CHostCount> top = TopRefusedHosts(*Find(report, "alice", "2026-12-14"));
  // a.example comes before b.example, since equal counts go by host name, and one-00 to one-16
  // fill the twenty places.
  std::vector<std::string> expected = {"c.example", "a.example", "b.example"};
  for (int i = 0; i < 17; ++i) expected.push_back(FormatString("one-%.2d.example", i));
  std::vector<std::string> hosts;
  for (const CHostCount& host : top) hosts.push_back(host.m_strHost);
  EXPECT_EQ(hosts, expected);
  EXPECT_EQ(top[0].m_nRefused, 5u);
  EXPECT_EQ(top[2].m_nRefused, 3u);

  const std::string out = ReportText(report, Week());
  size_t at = out.find("most refused hosts");
  for (const std::string& host : expected) {
    const size_t next = out.find("  " + host + "\n", at);
    ASSERT_NE(next, std::string::npos) << host;
    at = next;
  }
  // The eighteenth single host, one-17, is left out of the list.
  EXPECT_EQ(out.find("one-17.example"), std::string::npos);
  // Refused is 5 + 3 + 3 + 22 = 33, black is 5 + 22 = 27, and danger and image are 3 each.
  EXPECT_NE(
      out.find("alice    2026-12-14       33     27       3      3     0        0        0\n"),
      std::string::npos)
      << out;
}

TEST(DecisionReportText, AlignedForLongAccountsAndPrintable) {
  const std::string longName = "a-very-long-account-name-of-forty-bytes!";
  // The formatter escapes the host's blank and line feed, so that line stays readable. The three
  // raw lines after it each hold bytes a written line never has.
  const std::string text = Decision("2026-12-14", longName, EDV_BLACK, "b.example") +
                           Repeat(Decision("2026-12-13", "al", EDV_ALLOWED, "ok.example"), 12345) +
                           Decision("2026-12-14", "al", EDV_BLACK, "a b\n.example") +
                           // Bytes the log never writes: each line is unreadable.
                           "2026-12-14T10:00:00+01:00\tal\tblack\t-\t\x1b[31mred\tu\n"
                           "2026-12-14T10:00:00+01:00\tal\tblack\t-\t\xff\xfe\tu\n" +
                           std::string("\0\x7f\x80", 3) + "\n";
  const CDecisionReport report = ReportOf(text, Week());
  // Two raw-byte lines and the line of NUL, DEL and 0x80.
  EXPECT_EQ(report.Unreadable(), 3u);
  const std::string out = ReportText(report, Week());
  EXPECT_TRUE(IsPrintableText(out)) << out;
  EXPECT_NE(out.find("a\\x20b\\x0a.example"), std::string::npos);

  // The header and the rows below it: every column starts at one offset.
  std::vector<std::string> table;
  size_t start = out.find("account  ");
  ASSERT_NE(start, std::string::npos);
  while (start < out.size() && out[start] != '\n') {
    const size_t end = out.find('\n', start);
    table.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(table.size(), 4u) << out;
  // The account column is as wide as the 40-byte name, plus the two-blank separator.
  const size_t dayColumn = longName.size() + 2;
  EXPECT_EQ(table[0].find("day"), dayColumn);
  for (const std::string& row : table) {
    EXPECT_EQ(row.size(), table[0].size()) << row;
    // The header holds no date; every data row starts its day at the same offset.
    EXPECT_EQ(row.find("2026-12-1", 1), row == table[0] ? std::string::npos : dayColumn) << row;
  }
  // Byte order puts "a-very-..." before "al", since '-' is below 'l', so table[3] is al's 13th.
  // Its 12345 sits right-aligned under "allowed".
  EXPECT_EQ(table[3].substr(table[3].size() - 6), " 12345");
}

TEST(DecisionReportJson, ParsesBackWithTheSameNumbers) {
  // The "junk" line adds the one unreadable line and the 40-byte fragment adds the one cut line;
  // bob has only allowed lines, on the 13th and 14th.
  const CDecisionReport report = ReportOf(
      MixedLog() + "junk\n" + Decision("2026-12-14", "bob", EDV_ALLOWED, "x.example").substr(0, 40),
      Week());
  const std::string out = ReportJson(report, Week());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const nlohmann::json doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["from"], "2026-12-08");
  EXPECT_EQ(doc["to"], "2026-12-14");
  EXPECT_EQ(doc["dropped"], 17);
  EXPECT_EQ(doc["unreadable"], 1);
  EXPECT_EQ(doc["cut"], 1);
  ASSERT_EQ(doc["accounts"].size(), 2u);
  EXPECT_EQ(doc["accounts"][1]["account"], "bob");
  const nlohmann::json& alice = doc["accounts"][0];
  EXPECT_EQ(alice["account"], "alice");
  ASSERT_EQ(alice["days"].size(), 2u);
  const nlohmann::json& day = alice["days"][0];
  EXPECT_EQ(day["day"], "2026-12-14");
  EXPECT_EQ(day["refused"], 9);
  EXPECT_EQ(day["allowed"], 4);
  EXPECT_EQ(day["verdicts"],
            nlohmann::json::parse(R"({"black":4,"danger":2,"image":1,"port":1,"control":1})"));
  EXPECT_EQ(day["hosts"][0], nlohmann::json::parse(R"({"host":"black.example","refused":4})"));
  EXPECT_EQ(day["hosts"][1], nlohmann::json::parse(R"({"host":"danger.example","refused":2})"));
  // Alice's 14th has five refused hosts, within the limit of twenty.
  EXPECT_EQ(day["hosts"].size(), 5u);
  EXPECT_EQ(alice["days"][1]["day"], "2026-12-08");

  // An empty report still writes every key, with an empty accounts array and zero counts.
  const nlohmann::json empty = nlohmann::json::parse(ReportJson(CDecisionReport(), Week()));
  EXPECT_EQ(empty["accounts"], nlohmann::json::array());
  EXPECT_EQ(empty["dropped"], 0);
}

// The system's time zone for one scope, and back again.
class ScopedTimeZone {
 public:
  // tzset after each change of TZ, so the local-time functions pick up the zone.
  explicit ScopedTimeZone(const char* zone) : m_env(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedTimeZone() {
    // Resetting the optional restores TZ before the second tzset. A plain member would be restored
    // only after the destructor body, too late for that call.
    m_env.reset();
    tzset();
  }

 private:
  std::optional<testing_support::ScopedEnv> m_env;
};

TEST(DecisionReportDays, CalendarDaysBack) {
  const ScopedTimeZone zone("Europe/Berlin");
  struct Case {
    std::chrono::system_clock::time_point now;
    int back;
    const char* day;
  };
  // Cases cover a whole day, a year boundary, a leap day and the two daylight-saving changes in
  // Berlin.
  const Case cases[] = {
      {LocalTime(2026, 12, 14, 0, 0, 0), 0, "2026-12-14"},
      {LocalTime(2026, 12, 14, 23, 59, 59), 6, "2026-12-08"},
      {LocalTime(2027, 1, 2, 0, 30, 0), 3, "2026-12-30"},
      {LocalTime(2028, 3, 1, 12, 0, 0), 1, "2028-02-29"},
      // 2026-03-29 has 23 hours: 24 hours back from 00:30 the next day is
      // still the 28th.
      {LocalTime(2026, 3, 30, 0, 30, 0), 1, "2026-03-29"},
      {LocalTime(2026, 10, 25, 23, 30, 0), 0, "2026-10-25"},
      {LocalTime(2026, 12, 14, 9, 0, 0), 3659, "2016-12-07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalDayBefore(c.now, c.back), c.day) << c.day;
  }
}

TEST(DecisionReportName, LogFileNames) {
  const struct {
    const char* name;
    bool log;
  } cases[] = {
      {"decisions.2026-12-14.log", true},
      {"decisions.2026-12-14.log.1", true},
      {"decisions.2026-12-14.log.12", true},
      {"decisions.2026-12-14.log.", false},
      {"decisions.2026-12-14.log.1a", false},
      {"decisions.2026-12-14.log.bak", false},
      {"decisions.2026-12-14.logs", false},
      {"decisions.2026-12-14.txt", false},
      {"decisions.2026-1-14.log", false},
      {"decisions.2026_12_14.log", false},
      {"Decisions.2026-12-14.log", false},
      {"decisions.2026-12-14.LOG", false},
      {"old.decisions.2026-12-14.log", false},
      {"decisions.", false},
      {"", false},
  };
  // The match is case-sensitive, and a rotated part needs a dot followed by digits only.
  for (const auto& c : cases) EXPECT_EQ(IsDecisionLogName(c.name), c.log) << c.name;
}

class DecisionReportFolder : public logging_test::TempFolderTest {
 protected:
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteStringToFile(Path(name), text)) << name;
  }

  // A folder of the log: two days, the first rotated into parts, a cut
  // last line and a malformed line; and files of other names.
  void WriteLog() {
    // Alice's 14th counts black 1 and danger 2. Her allowed line is cut at 30 bytes, so it counts
    // as cut, and the tab-split "broken" line counts as unreadable. The dropped lines add 5 + 2 =
    // 7.
    Write("decisions.2026-12-14.log",
          Decision("2026-12-14", "alice", EDV_BLACK, "b.example") + "broken\tline\n" +
              Decision("2026-12-14", "alice", EDV_ALLOWED, "ok.example").substr(0, 30));
    Write("decisions.2026-12-14.log.1",
          Decision("2026-12-14", "alice", EDV_DANGER, "d.example") + Dropped("2026-12-14", "5"));
    Write("decisions.2026-12-14.log.2",
          Decision("2026-12-14", "alice", EDV_DANGER, "d.example") + Dropped("2026-12-14", "2"));
    // The date of a line is its own, whatever the name of its file.
    Write("decisions.2026-12-13.log", Decision("2026-12-13", "bob", EDV_PORT, "p.example") +
                                          Decision("2026-12-14", "bob", EDV_ALLOWED, "ok.example"));
    const std::string other = Decision("2026-12-14", "other", EDV_BLACK, "x.example");
    // Names that fail IsDecisionLogName, whose "other" account must never appear in the report.
    for (const char* name :
         {"decisions.2026-12-14.log.bak", "decisions.2026-12-14.txt", "Decisions.2026-12-14.log",
          "trace.2026-12-14.log", "decisions.2026-12-14.log.1.gz"}) {
      Write(name, other);
    }
    // A folder named like a log file, which the isDirectory check must skip.
    ASSERT_TRUE(std::filesystem::create_directory(m_dir / "decisions.2026-12-12.log"));
  }
};

TEST_F(DecisionReportFolder, ReadsEveryPartOfTheLogAndNothingElse) {
  WriteLog();
  // The fixture's two spellings of the folder path must give the same report.
  for (const std::string& dir : {Dir(), m_dir.string()}) {
    CDecisionReport report;
    std::string error;
    ASSERT_TRUE(ReadDecisionLogFolder(dir, Week(), &report, &error)) << error;
    EXPECT_EQ(Keys(report),
              (std::vector<std::string>{"alice/2026-12-14", "bob/2026-12-14", "bob/2026-12-13"}));
    const CDayDecisions* alice = Find(report, "alice", "2026-12-14");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->m_nVerdicts[EDV_BLACK], 1u);
    EXPECT_EQ(alice->m_nVerdicts[EDV_DANGER], 2u);
    EXPECT_EQ(alice->m_nVerdicts[EDV_ALLOWED], 0u);
    EXPECT_EQ(Find(report, "bob", "2026-12-14")->m_nVerdicts[EDV_ALLOWED], 1u);
    EXPECT_EQ(report.Dropped(), 7u);
    EXPECT_EQ(report.Unreadable(), 1u);
    EXPECT_EQ(report.Cut(), 1u);
  }
}

// Lines that cross the pieces a file is read in, and a cut line at the end
// of one file that does not run into the next file.
TEST_F(DecisionReportFolder, LargeFilesInPieces) {
  const std::string line = Decision("2026-12-14", "alice", EDV_BLACK, "b.example");
  // Over 3 MiB of lines, so they cross the 1 MiB piece boundaries. The first file's 20-byte tail
  // counts as cut, and the rest of that line, starting the next file, counts as unreadable.
  const int lines = static_cast<int>((size_t{3} << 20) / line.size()) + 7;
  Write("decisions.2026-12-14.log", Repeat(line, lines) + line.substr(0, 20));
  Write("decisions.2026-12-14.log.1", line.substr(20));
  CDecisionReport report;
  std::string error;
  ASSERT_TRUE(ReadDecisionLogFolder(Dir(), Week(), &report, &error)) << error;
  EXPECT_EQ(Find(report, "alice", "2026-12-14")->m_nVerdicts[EDV_BLACK],
            static_cast<uint64_t>(lines));
  EXPECT_EQ(report.Cut(), 1u);
  EXPECT_EQ(report.Unreadable(), 1u);
}

TEST_F(DecisionReportFolder, MissingFolderIsAnEmptyLog) {
  CDecisionReport report;
  std::string error;
  // A folder that doesn't exist, even with a final "/", gives true, no error and no counts.
  EXPECT_TRUE(ReadDecisionLogFolder(Path("not-yet/"), Week(), &report, &error));
  EXPECT_TRUE(report.Accounts().empty());
  EXPECT_EQ(error, "");

  Write("a-file", "");
  // With its "/" stripped, a plain file is found to exist, so listing it fails and the error names
  // it.
  for (const std::string& dir : {Path("a-file"), Path("a-file/")}) {
    EXPECT_FALSE(ReadDecisionLogFolder(dir, Week(), &report, &error)) << dir;
    EXPECT_NE(error.find("a-file"), std::string::npos) << error;
  }
}

class DecisionReportCommand : public DecisionReportFolder {
 protected:
  int Run(const std::vector<std::string>& args, const std::string& dir) {
    m_out.clear();
    m_err.clear();
    // Today is 2026-12-14 at 9:00 local time, so the default range is the test week.
    return ReportCommand(args, dir, LocalTime(2026, 12, 14, 9, 0, 0), &m_out, &m_err);
  }

  std::string m_out;
  std::string m_err;
};

TEST_F(DecisionReportCommand, BadArguments) {
  // Each case must return 2 with empty output: a missing or empty value, 0 or 3661, a sign or
  // trailing letter, five digits, an unknown flag, a stray argument after --json, or the flag and
  // value joined by '='.
  const std::vector<std::vector<std::string>> cases = {
      {"--days"},        {"--days", "0"}, {"--days", "3661"},  {"--days", "-1"},
      {"--days", "7x"},  {"--days", ""},  {"--days", "00007"}, {"--account"},
      {"--account", ""}, {"--bogus"},     {"--json", "extra"}, {"--days=7"},
  };
  WriteLog();
  for (const auto& args : cases) {
    std::string name;
    for (const std::string& arg : args) name += "[" + arg + "]";
    EXPECT_EQ(Run(args, Dir()), 2) << name;
    EXPECT_EQ(m_out, "") << name;
    EXPECT_EQ(m_err.rfind("tarnwick: ", 0), 0u) << name << ": " << m_err;
  }
}

TEST_F(DecisionReportCommand, Reports) {
  WriteLog();
  Write("decisions.2026-12-07.log", Decision("2026-12-07", "alice", EDV_BLACK, "old.example"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The file for the 7th is outside the default week but inside --days 8 and 3660. --days 2 ends
  // on the 13th. The last --days given wins.
  const Case cases[] = {
      {{}, {"Decisions from 2026-12-08 to 2026-12-14\n", "\nbob      2026-12-13"}, {"old.example"}},
      {{"--days", "1"}, {"Decisions from 2026-12-14 to 2026-12-14\n"}, {"2026-12-13"}},
      {{"--days", "8"}, {"from 2026-12-07 to", "old.example"}, {}},
      {{"--days", "3660"}, {"old.example"}, {}},
      {{"--account", "bob", "--days", "2"}, {"\nbob  "}, {"alice"}},
      {{"--days", "2", "--days", "7"}, {"from 2026-12-08 to"}, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += "[" + arg + "]";
    ASSERT_EQ(Run(c.args, Dir()), 0) << name << m_err;
    EXPECT_EQ(m_err, "") << name;
    for (const std::string& text : c.present) {
      EXPECT_NE(m_out.find(text), std::string::npos) << name << ": " << text << "\n" << m_out;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(m_out.find(text), std::string::npos) << name << ": " << text << "\n" << m_out;
    }
  }

  ASSERT_EQ(Run({"--json", "--account", "alice"}, Dir()), 0);
  const nlohmann::json doc = nlohmann::json::parse(m_out);
  EXPECT_EQ(doc["from"], "2026-12-08");
  EXPECT_EQ(doc["accounts"].size(), 1u);
  // Alice's 14th refuses 3 (black 1, danger 2), and the cut line counts even with the account
  // filter.
  EXPECT_EQ(doc["accounts"][0]["days"][0]["refused"], 3);
  EXPECT_EQ(doc["cut"], 1);
}

TEST_F(DecisionReportCommand, MissingAndUnreadableFolders) {
  // A missing folder gives a report of nothing with status 0; a plain file in its place gives
  // status 1 and only a message.
  EXPECT_EQ(Run({}, Path("no-log-yet")), 0);
  EXPECT_EQ(m_out, "No decisions logged from 2026-12-08 to 2026-12-14.\n");
  EXPECT_EQ(m_err, "");

  EXPECT_EQ(Run({"--json"}, Path("no-log-yet")), 0);
  EXPECT_EQ(nlohmann::json::parse(m_out)["accounts"], nlohmann::json::array());

  Write("a-file", "");
  EXPECT_EQ(Run({}, Path("a-file")), 1);
  EXPECT_EQ(m_out, "");
  EXPECT_EQ(m_err.rfind("tarnwick: ", 0), 0u) << m_err;
}

}  // namespace
