// The report on the decision log (proxy/decision_line.h): what the filter
// refused, per account and local day, and which hosts it refused most.
//
// The log is a folder of files named decisions.YYYY-MM-DD.log, one per day,
// and decisions.YYYY-MM-DD.log.N for the parts the day's file was rotated
// into by size. Every such file is read; the date of a line is the first ten
// characters of its own time field, whatever the file's name says. A last
// piece of a file that no line feed ends is a line cut short by a crash
// while it was written: it is counted, not read.
//
// Memory grows with the number of distinct (account, day, refused host), not
// with the size of the files: they are read in pieces, and a line longer
// than kMaxDecisionLineBytes is counted unreadable without being kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/decision_line.h"

// Far above any line the proxy writes (a request head is at most 1 MiB, each
// byte escaped at most four times over); what lies beyond is no line of it.
inline constexpr size_t kMaxDecisionLineBytes = size_t{16} << 20;

// Hosts listed per (account, day), the most refused first.
inline constexpr size_t kReportTopHosts = 20;

struct CReportOptions {
  std::string m_strFirstDay;  // YYYY-MM-DD; lines of earlier days are left out
  std::string m_strLastDay;   // YYYY-MM-DD (today); lines of later days are left out
  std::string m_strAccount;   // the account field as written; empty: every account
};

// The counts of one account on one day.
struct CDayDecisions {
  // Lines per verdict; the EDV_DROPPED slot stays 0.
  uint64_t m_nVerdicts[kDecisionVerdictCount] = {};
  // Refused lines (every verdict but allowed) per host field, as written.
  std::unordered_map<std::string, uint64_t> m_refusedHosts;

  uint64_t Refused() const;
};

// A host and how often it was refused.
struct CHostCount {
  std::string m_strHost;
  uint64_t m_nRefused = 0;
};

class CDecisionReport {
 public:
  // Days newest first within each account; accounts in byte order.
  using DayMap = std::map<std::string, CDayDecisions, std::greater<>>;
  using AccountMap = std::map<std::string, DayMap>;

  // Counts one line as ParseDecisionLine read it, when its day lies within
  // the options' days (an empty bound leaves that side open) and, but for a
  // dropped line, its account is the options' account. A dropped line adds
  // the number in its url field to Dropped() (0 when it is no decimal
  // number; the sum stops at the largest uint64_t).
  void AddLine(const CDecisionLine& line, const CReportOptions& options);
  void AddUnreadable() { ++m_nUnreadable; }
  void AddCut() { ++m_nCut; }

  const AccountMap& Accounts() const { return m_accounts; }
  uint64_t Dropped() const { return m_nDropped; }
  uint64_t Unreadable() const { return m_nUnreadable; }
  uint64_t Cut() const { return m_nCut; }

 private:
  AccountMap m_accounts;
  uint64_t m_nDropped = 0;
  uint64_t m_nUnreadable = 0;
  uint64_t m_nCut = 0;
};

// The hosts of `day` refused most, at most `limit` of them, the highest
// count first and equal counts by host in byte order.
std::vector<CHostCount> TopRefusedHosts(const CDayDecisions& day, size_t limit = kReportTopHosts);

// Splits one file's bytes, given in pieces of any size, into lines for a
// report. A line that ParseDecisionLine refuses, an empty one, and one longer
// than kMaxDecisionLineBytes count as unreadable. Keeps at most one line of
// the file between pieces. `report` must outlive the reader.
class CDecisionLogReader {
 public:
  CDecisionLogReader(const CReportOptions& options, CDecisionReport* report);

  void Feed(std::string_view piece);
  // The end of the file: a piece left without its line feed counts as cut.
  // The reader may then start on the next file.
  void Finish();

 private:
  void TakeLine(std::string_view text);

  CReportOptions m_options;
  CDecisionReport* m_pReport;
  std::string m_strPending;  // the start of a line that the last piece cut
  bool m_bOverlong = false;  // the pending line passed the limit; skip to its end
  CDecisionLine m_line;      // kept for its buffers
};

// Feeds one file's whole content.
void AddDecisionLogText(std::string_view text, const CReportOptions& options,
                        CDecisionReport* report);

// True when `name` is the name of a file of the log:
// decisions.YYYY-MM-DD.log, optionally followed by "." and digits.
bool IsDecisionLogName(std::string_view name);

// Reads every log file of the folder `dir` (with or without a final "/")
// into *report. A folder that does not exist holds no log yet: true, and
// nothing is added. False, with *error saying why, when the folder or one of
// its log files can't be read (a file removed meanwhile is passed over);
// *report then holds what was read before.
bool ReadDecisionLogFolder(const std::string& dir, const CReportOptions& options,
                           CDecisionReport* report, std::string* error);

// The report as an aligned plain-text table followed by the hosts refused
// most per account and day; only printable ASCII and line feeds.
std::string ReportText(const CDecisionReport& report, const CReportOptions& options);

// The report as one JSON document ending in a line feed:
// {"from","to","accounts":[{"account","days":[{"day","refused","verdicts":
// {"black",...},"allowed","hosts":[{"host","refused"}]}]}],"dropped",
// "unreadable","cut"}, in the text's order.
std::string ReportJson(const CDecisionReport& report, const CReportOptions& options);

// The local day `daysBack` calendar days before the one of `now`, as
// YYYY-MM-DD.
std::string LocalDayBefore(std::chrono::system_clock::time_point now, int daysBack);

// `tarnwick --report [--days N] [--account NAME] [--json]`, `args` being
// what follows --report, over the log folder `dir`, today being the local
// day of `now`. The report goes to *out, a complaint to *err. Returns the
// exit status: 0 with a report (also for a folder that does not exist),
// 1 when the folder can't be read, 2 for a bad argument.
int ReportCommand(const std::vector<std::string>& args, const std::string& dir,
                  std::chrono::system_clock::time_point now, std::string* out, std::string* err);

// ReportCommand at LogNow(), printing to stdout and stderr.
int RunReport(const std::vector<std::string>& args, const std::string& dir);
