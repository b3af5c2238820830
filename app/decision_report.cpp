/*
 * Builds the decision-log report. ReadDecisionLogFolder lists the folder and keeps the names
 * IsDecisionLogName accepts. It streams each file through ReadLogFile into one shared
 * CDecisionLogReader, whose Feed splits pieces into lines and whose Finish counts an unterminated
 * tail as cut. Each whole line passes through ParseDecisionLine to CDecisionReport::AddLine, which
 * filters by day and account and tallies verdicts and refused hosts per account and day.
 * ReportText and ReportJson render the finished report. ReportCommand ties together argument
 * parsing, the day range from LocalDayBefore, and the output.
 */
#include "app/decision_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "logging/log_clock.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "support/string_util.h"

namespace {

using Json = nlohmann::ordered_json;

// Log file names start with this; ReadDecisionLogFolder also lists the folder with this prefix
// followed by "*".
constexpr char kLogPrefix[] = "decisions.";
constexpr char kLogExtension[] = ".log";
constexpr char kUsage[] = "usage: tarnwick --report [--days N] [--account NAME] [--json]\n";
constexpr int kDefaultDays = 7;
// The largest value ParseDays accepts, so LocalDayBefore is asked for at most 3659 days back (days
// - 1).
constexpr int kMaxDays = 3660;  // ten years and then some
// Read a file this much at a time: few calls, and little memory per file.
constexpr size_t kReadPiece = size_t{1} << 20;

// The verdicts that are refusals, in the order of the columns.
constexpr EDecisionVerdict kRefusals[] = {EDV_BLACK, EDV_DANGER, EDV_IMAGE, EDV_PORT, EDV_CONTROL};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Stops at the largest uint64_t instead of wrapping. The test a > max - b is the overflow
// condition rearranged so it cannot overflow itself; max + 1 stays max.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The lines a dropped line counts: its url field as a decimal number, 0 when
// it is none, the largest uint64_t when it is larger.
uint64_t DroppedCount(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const char c : text) {
    // Any non-digit, a sign included, makes the whole field count 0, so "+5" and "12a" add
    // nothing.
    if (!IsDigit(c)) return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Once value exceeds (max - digit) / 10, value * 10 + digit would overflow, so the result pins
    // at max and stays there for every later digit. Leading zeros leave value at 0 until the first
    // other digit.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// " from A to B" for the title, or nothing when the days are not both set.
// The days are escaped as the log escapes its fields, so the text stays
// printable whatever a caller put there.
std::string RangeWords(const CReportOptions& options) {
  // Both bounds are needed; with only one set, the title names no range.
  if (options.m_strFirstDay.empty() || options.m_strLastDay.empty()) return {};
  return " from " + EscapeDecisionField(options.m_strFirstDay) + " to " +
         EscapeDecisionField(options.m_strLastDay);
}

// Rows of cells as lines: each column as wide as its widest cell, two blanks
// between columns, numbers (`right`) aligned right, and no blank at the end
// of a line.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right, const std::string& indent) {
  // Widths are indexed by column and sized by `right`, so no row may have more cells than `right`
  // has entries.
  std::vector<size_t> widths(right.size(), 0);
  for (const auto& row : rows) {
    for (size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (size_t column = 0; column < row.size(); ++column) {
      if (column > 0) line += "  ";
      const std::string& cell = row[column];
      // Never negative, since widths[column] was raised to at least this cell's size in the first
      // pass.
      const size_t pad = widths[column] - cell.size();
      if (right[column]) line.append(pad, ' ');
      line += cell;
      // A left-aligned cell is padded only when another column follows, which keeps lines free of
      // trailing blanks. With the header "account" setting the width at 7, "alice" gets two pad
      // blanks plus the two-blank separator before its day.
      if (!right[column] && column + 1 < row.size()) line.append(pad, ' ');
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string Number(uint64_t value) {
  return std::to_string(value);
}

// `text` with every byte outside 0x21..0x7E escaped, for a message.
std::string Quoted(const std::string& text) {
  // An empty text becomes two bare quotes without passing through EscapeDecisionField, so the
  // message still shows that an empty argument was given.
  return "\"" + (text.empty() ? std::string() : EscapeDecisionField(text)) + "\"";
}

// Every argument error gives exit status 2 and a message with the program name in front and the
// usage line after it; *out is not touched.
int Usage(const std::string& message, std::string* err) {
  *err = "tarnwick: " + message + "\n" + kUsage;
  return 2;
}

// A day count of one to four digits, 1 to kMaxDays.
bool ParseDays(const std::string& text, int* days) {
  // Four digits at most keeps value under 10000, so it can't overflow. "00007" fails on length,
  // "0007" is 7, and 0 or 3661 fail the range check.
  if (text.empty() || text.size() > 4) return false;
  int value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxDays) return false;
  *days = value;
  return true;
}

// Feeds the file `path` through `reader`. A file that is gone (the writer's
// clean-up may remove old days while we read) is passed over; false with
// *error when it is there but can't be read.
bool ReadLogFile(const std::string& path, std::vector<char>* buffer, CDecisionLogReader* reader,
                 std::string* error) {
  // The deleter closes the file on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFile(path, "rb"), std::fclose);
  if (!file) {
    // errno is saved before PathExists, whose own calls may change it, so the message names the
    // open's failure.
    const int openError = errno;
    // A file gone by now counts as read: true, with nothing added.
    if (!platform::PathExists(path)) return true;
    *error = "the log file " + path + " can't be read: " + std::strerror(openError);
    return false;
  }
  for (;;) {
    // A short read means end of file or an error. The same buffer serves every piece and every
    // file, because Feed copies into m_strPending any part of a line it must keep.
    const size_t got = std::fread(buffer->data(), 1, buffer->size(), file.get());
    if (got > 0) reader->Feed(std::string_view(buffer->data(), got));
    if (got < buffer->size()) break;
  }
  // What was read still counts, its last line included.
  reader->Finish();
  // Checked only after Finish, so the lines read before a failure are already counted when false
  // is returned.
  if (std::ferror(file.get())) {
    *error = "the log file " + path + " can't be read to its end";
    return false;
  }
  return true;
}

}  // namespace

// Only the kRefusals slots are summed, so allowed lines do not count; the dropped slot is never
// raised, because AddLine returns before it.
uint64_t CDayDecisions::Refused() const {
  uint64_t refused = 0;
  for (const EDecisionVerdict verdict : kRefusals) refused += m_nVerdicts[verdict];
  return refused;
}

void CDecisionReport::AddLine(const CDecisionLine& line, const CReportOptions& options) {
  // ParseDecisionLine only lets through times that start with YYYY-MM-DD.
  const std::string_view day = std::string_view(line.m_strTime).substr(0, 10);
  // Days compare as text. Fixed-width YYYY-MM-DD sorts like the calendar, so "2026-12-07" <
  // "2026-12-08" leaves out a line from before the week. Dropped lines obey these bounds but not
  // the account filter below.
  if (!options.m_strFirstDay.empty() && day < options.m_strFirstDay) return;
  if (!options.m_strLastDay.empty() && day > options.m_strLastDay) return;
  if (line.m_eVerdict == EDV_DROPPED) {
    // Lost lines belong to no account: the count is of the whole log.
    m_nDropped = SaturatingAdd(m_nDropped, DroppedCount(line.m_strUrl));
    return;
  }
  // An exact byte match: "Alice" selects none of the lines of "alice".
  if (!options.m_strAccount.empty() && line.m_strAccount != options.m_strAccount) return;

  // Looked up before emplacing, so a key is built only for a new account or day. The day key
  // becomes a std::string because `day` points into the line's time field, which the reader
  // reuses.
  auto account = m_accounts.find(line.m_strAccount);
  if (account == m_accounts.end()) account = m_accounts.emplace(line.m_strAccount, DayMap()).first;
  auto found = account->second.find(day);
  if (found == account->second.end()) {
    found = account->second.emplace(std::string(day), CDayDecisions()).first;
  }
  CDayDecisions& counts = found->second;
  ++counts.m_nVerdicts[line.m_eVerdict];
  // Every verdict but allowed counts for the host, keyed by the host field exactly as written.
  if (line.m_eVerdict != EDV_ALLOWED) ++counts.m_refusedHosts[line.m_strHost];
}

// Copies the counts out of the unordered map, then partial_sort orders only the first `kept`. With
// 25 hosts and limit 20, the 20 highest counts come out sorted, with ties in byte order of host,
// and resize drops the other 5. A limit of 0 or a day with no hosts gives an empty vector.
std::vector<CHostCount> TopRefusedHosts(const CDayDecisions& day, size_t limit) {
  std::vector<CHostCount> hosts;
  hosts.reserve(day.m_refusedHosts.size());
  for (const auto& [host, count] : day.m_refusedHosts) hosts.push_back(CHostCount{host, count});
  const auto higher = [](const CHostCount& a, const CHostCount& b) {
    return a.m_nRefused != b.m_nRefused ? a.m_nRefused > b.m_nRefused : a.m_strHost < b.m_strHost;
  };
  const size_t kept = std::min(limit, hosts.size());
  std::partial_sort(hosts.begin(), hosts.begin() + static_cast<ptrdiff_t>(kept), hosts.end(),
                    higher);
  hosts.resize(kept);
  return hosts;
}

CDecisionLogReader::CDecisionLogReader(const CReportOptions& options, CDecisionReport* report)
    : m_options(options), m_pReport(report) {}

// Each pass takes the text up to the next line feed. A line wholly inside one piece goes straight
// to TakeLine; only a line cut at a piece boundary is copied into m_strPending.
void CDecisionLogReader::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (m_bOverlong) {
      // Still inside a line that is no line of the log.
    } else if (m_strPending.size() + part.size() > kMaxDecisionLineBytes) {
      m_bOverlong = true;
      m_strPending.clear();
      m_strPending.shrink_to_fit();
    } else if (end == std::string_view::npos) {
      m_strPending.append(part);
    } else if (m_strPending.empty()) {
      TakeLine(part);
    } else {
      m_strPending.append(part);
      TakeLine(m_strPending);
      m_strPending.clear();
    }
    // Without a line feed, the rest of the piece waits for the next Feed or for Finish, and the
    // overlong flag carries over with it.
    if (end == std::string_view::npos) return;
    // An overlong line counts as unreadable once, when its line feed arrives, however many pieces
    // it spanned.
    if (m_bOverlong) {
      m_pReport->AddUnreadable();
      m_bOverlong = false;
    }
    piece.remove_prefix(end + 1);
  }
}

void CDecisionLogReader::Finish() {
  // Both fields are cleared after counting, so the leftover bytes of one file never join the first
  // line of the next file when the reader is reused.
  if (m_bOverlong || !m_strPending.empty()) m_pReport->AddCut();
  m_bOverlong = false;
  m_strPending.clear();
}

void CDecisionLogReader::TakeLine(std::string_view text) {
  // m_line is reused for every line so its strings keep their capacity; AddLine reads it before
  // the next line overwrites it.
  if (ParseDecisionLine(text, &m_line)) {
    m_pReport->AddLine(m_line, m_options);
  } else {
    m_pReport->AddUnreadable();
  }
}

void AddDecisionLogText(std::string_view text, const CReportOptions& options,
                        CDecisionReport* report) {
  // A fresh reader per call makes the text one file, so its unterminated tail counts as cut.
  CDecisionLogReader reader(options, report);
  reader.Feed(text);
  reader.Finish();
}

// Matches left to right, shrinking the name as each part passes. The parts are the prefix, ten
// characters shaped like dddd-dd-dd, ".log", then either nothing or "." followed by one or more
// digits. "decisions.2026-12-14.log.12" passes; ".log." and ".log.1a" fail. The date is checked
// for shape only, not as a calendar date.
bool IsDecisionLogName(std::string_view name) {
  constexpr std::string_view kPrefix = kLogPrefix;
  constexpr std::string_view kDateShape = "dddd-dd-dd";
  constexpr std::string_view kExtension = kLogExtension;
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kDateShape.size()) return false;
  for (size_t i = 0; i < kDateShape.size(); ++i) {
    if (kDateShape[i] == 'd' ? !IsDigit(name[i]) : name[i] != kDateShape[i]) return false;
  }
  name.remove_prefix(kDateShape.size());
  if (name.substr(0, kExtension.size()) != kExtension) return false;
  name.remove_prefix(kExtension.size());
  if (name.empty()) return true;
  if (name.size() < 2 || name[0] != '.') return false;
  return std::all_of(name.begin() + 1, name.end(), IsDigit);
}

bool ReadDecisionLogFolder(const std::string& dir, const CReportOptions& options,
                           CDecisionReport* report, std::string* error) {
  // An empty dir means the current folder.
  std::string folder = dir.empty() ? std::string(".") : dir;
  // Without its final "/", so that a file in the folder's place is seen as
  // one rather than as nothing.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::vector<platform::DirEntry> entries;
  // A listing that fails on a path that doesn't exist means there is no log yet. Any other
  // failure, including a plain file in the folder's place, is an error.
  if (!platform::ReadDirectory(folder, std::string(kLogPrefix) + "*", &entries)) {
    const int readError = errno;
    if (!platform::PathExists(folder)) return true;
    *error = "the log folder " + dir + " can't be read: " + std::strerror(readError);
    return false;
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : entries) {
    // The pattern ignores case; the names of the log do not.
    if (!entry.isDirectory && IsDecisionLogName(entry.name)) names.push_back(entry.name);
  }
  // Sorted so the files are read in a fixed order. The counts don't depend on that order, since
  // Finish clears the reader after each file.
  std::sort(names.begin(), names.end());
  // Puts back the "/" stripped above, for joining names; a root "/" already ends in one.
  if (folder.back() != '/') folder += '/';
  std::vector<char> buffer(kReadPiece);
  // One reader for all files; ReadLogFile ends each file with Finish.
  CDecisionLogReader reader(options, report);
  for (const std::string& name : names) {
    // The first file that can't be read stops the loop, and the report keeps what the earlier
    // files added.
    if (!ReadLogFile(folder + name, &buffer, &reader, error)) return false;
  }
  return true;
}

std::string ReportText(const CDecisionReport& report, const CReportOptions& options) {
  const std::string range = RangeWords(options);
  std::string out;
  // With no account rows, only the title sentence is written; the loss lines below are still
  // added.
  if (report.Accounts().empty()) {
    out = "No decisions logged" + range + ".\n";
  } else {
    out = "Decisions" + range + "\n\n";
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"account", "day", "refused"});
    // The header is account, day, refused, then one column per refusal verdict in kRefusals order,
    // then allowed. Every column after the day aligns right.
    for (const EDecisionVerdict verdict : kRefusals) rows[0].push_back(VerdictWord(verdict));
    rows[0].push_back(VerdictWord(EDV_ALLOWED));
    std::vector<bool> right(rows[0].size(), true);
    right[0] = right[1] = false;
    for (const auto& [account, days] : report.Accounts()) {
      for (const auto& [day, counts] : days) {
        std::vector<std::string> row = {account, day, Number(counts.Refused())};
        for (const EDecisionVerdict verdict : kRefusals) {
          row.push_back(Number(counts.m_nVerdicts[verdict]));
        }
        row.push_back(Number(counts.m_nVerdicts[EDV_ALLOWED]));
        rows.push_back(std::move(row));
      }
    }
    out += AlignedTable(rows, right, "");

    for (const auto& [account, days] : report.Accounts()) {
      for (const auto& [day, counts] : days) {
        // A day whose lines were all allowed gets no host list.
        if (counts.m_refusedHosts.empty()) continue;
        out += "\n" + account + ", " + day + ": most refused hosts\n";
        std::vector<std::vector<std::string>> hosts = {{"refused", "host"}};
        for (const CHostCount& host : TopRefusedHosts(counts)) {
          hosts.push_back({Number(host.m_nRefused), host.m_strHost});
        }
        // The host tables are indented two blanks, with the count aligned right and the host left.
        out += AlignedTable(hosts, {true, false}, "  ");
      }
    }
  }

  std::string lost;
  if (report.Dropped() != 0)
    lost += "Lines lost while writing the log: " + Number(report.Dropped()) + "\n";
  if (report.Unreadable() != 0)
    lost += "Unreadable lines skipped: " + Number(report.Unreadable()) + "\n";
  if (report.Cut() != 0)
    lost += "Lines cut short (a crash while writing): " + Number(report.Cut()) + "\n";
  // The loss lines follow a blank line and appear only for nonzero counts.
  if (!lost.empty()) out += "\n" + lost;
  return out;
}

std::string ReportJson(const CDecisionReport& report, const CReportOptions& options) {
  // ordered_json keeps keys in insertion order, so fields come out as written below. "from" and
  // "to" are empty strings when the options set no bound.
  Json doc = Json::object();
  doc["from"] = options.m_strFirstDay;
  doc["to"] = options.m_strLastDay;
  Json accounts = Json::array();
  for (const auto& [account, days] : report.Accounts()) {
    Json dayList = Json::array();
    for (const auto& [day, counts] : days) {
      Json entry = Json::object();
      entry["day"] = day;
      entry["refused"] = counts.Refused();
      Json verdicts = Json::object();
      for (const EDecisionVerdict verdict : kRefusals) {
        verdicts[VerdictWord(verdict)] = counts.m_nVerdicts[verdict];
      }
      entry["verdicts"] = std::move(verdicts);
      entry["allowed"] = counts.m_nVerdicts[EDV_ALLOWED];
      Json hosts = Json::array();
      // Same top-host list as the text; a day with no refused host gets an empty array.
      for (const CHostCount& host : TopRefusedHosts(counts)) {
        hosts.push_back(Json{{"host", host.m_strHost}, {"refused", host.m_nRefused}});
      }
      entry["hosts"] = std::move(hosts);
      dayList.push_back(std::move(entry));
    }
    accounts.push_back(Json{{"account", account}, {"days", std::move(dayList)}});
  }
  doc["accounts"] = std::move(accounts);
  doc["dropped"] = report.Dropped();
  doc["unreadable"] = report.Unreadable();
  doc["cut"] = report.Cut();
  // The fields of the log are ASCII; the options come from the caller, so
  // bytes that are no UTF-8 are replaced rather than thrown at.
  return doc.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + "\n";
}

std::string LocalDayBefore(std::chrono::system_clock::time_point now, int daysBack) {
  // Passes seconds since the epoch and leaves the calendar arithmetic to LocalDateBefore.
  return LocalDateBefore(static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)), daysBack);
}

int ReportCommand(const std::vector<std::string>& args, const std::string& dir,
                  std::chrono::system_clock::time_point now, std::string* out, std::string* err) {
  int days = kDefaultDays;
  CReportOptions options;
  bool json = false;
  // Read left to right. A repeated --days or --account overrides the earlier one, and the first
  // bad argument returns 2 before any file is read.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    if (arg != "--days" && arg != "--account") {
      return Usage("--report does not take " + Quoted(arg), err);
    }
    // A flag given as the last argument has no value after it.
    if (i + 1 == args.size()) return Usage(arg + " wants a value", err);
    const std::string& value = args[++i];
    if (arg == "--days") {
      if (!ParseDays(value, &days)) {
        return Usage("--days wants a number of days from 1 to " + std::to_string(kMaxDays) +
                         ", not " + Quoted(value),
                     err);
      }
    } else {
      if (value.empty()) return Usage("--account wants an account name", err);
      options.m_strAccount = value;
    }
  }
  // The range runs days - 1 back from today, so it spans `days` days including today. --days 7 on
  // 2026-12-14 gives 2026-12-08 to 2026-12-14, and --days 1 gives today alone.
  options.m_strFirstDay = LocalDayBefore(now, days - 1);
  options.m_strLastDay = LocalDayBefore(now, 0);

  CDecisionReport report;
  std::string error;
  // A folder that doesn't exist passes here and yields an empty report with status 0.
  if (!ReadDecisionLogFolder(dir, options, &report, &error)) {
    *err = "tarnwick: " + error + "\n";
    return 1;
  }
  *out = json ? ReportJson(report, options) : ReportText(report, options);
  return 0;
}

int RunReport(const std::vector<std::string>& args, const std::string& dir) {
  std::string out;
  std::string err;
  const int status = ReportCommand(args, dir, LogNow(), &out, &err);
  // The report is written and flushed before anything reaches stderr.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}
