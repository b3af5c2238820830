// One line of the decision log: what the filter did with one request or
// CONNECT, for whom. Six fields, each separated by one tab, the line ended by
// one line feed:
//
//   time     local time with its offset, 2026-12-14T09:05:03+01:00
//   account  the client's account name, its uid when it has no name, "-"
//            when the proxy does not tell accounts (the per-user proxy)
//   verdict  allowed, black, danger, image, port, control; "dropped" for
//            the line that counts lines the log could not keep
//   list     host or url: which list matched; "-" for none
//   host     the host asked for
//   url      the URL of a plain HTTP request; "-" for a tunnel, which shows
//            only its host; for "dropped", how many lines were lost
//
// A field never holds a byte below 0x21 or above 0x7E, nor a backslash of
// its own: each such byte is written "\xHH" (lower-case hex), so no host or
// URL can end a field or a line, or start another. An empty field is "-",
// and a field that is "-" itself is written "\x2d".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

enum EDecisionVerdict {
  EDV_ALLOWED,  // let through: relayed, passed, tunnelled
  EDV_BLACK,    // the block page (or 403) for a black host or URL
  EDV_DANGER,   // the danger page (or nothing) for a danger host or URL
  EDV_IMAGE,    // the GIF in place of a listed image
  EDV_PORT,     // a CONNECT to a port the account may not reach
  EDV_CONTROL,  // a control command or own page refused to this client
  EDV_DROPPED,  // not a decision: the count of lines that were lost
};
inline constexpr int kDecisionVerdictCount = EDV_DROPPED + 1;

enum EMatchedList {
  EML_NONE,
  EML_HOST,  // black_host, danger_host
  EML_URL,   // black_url, danger_url, danger_img_url
};

// The word a verdict or a list is written as.
const char* VerdictWord(EDecisionVerdict verdict);
const char* ListWord(EMatchedList list);

struct CDecisionLine {
  std::string m_strTime;  // as written: YYYY-MM-DDThh:mm:ss+hh:mm
  std::string m_strAccount;
  EDecisionVerdict m_eVerdict = EDV_ALLOWED;
  EMatchedList m_eList = EML_NONE;
  std::string m_strHost;
  std::string m_strUrl;
};

// `time` in local time as the log writes it: 2026-12-14T09:05:03+01:00 (the
// offset east of UTC; "+00:00" for UTC itself).
std::string DecisionTime(std::chrono::system_clock::time_point time);

// A field's bytes as the log writes them (see above).
std::string EscapeDecisionField(std::string_view text);

// The whole line, line feed included. The time and the account are
// written escaped as the others, the verdict and list as their words.
std::string FormatDecisionLine(const CDecisionLine& line);

// Reads one line without its line feed, as FormatDecisionLine wrote it: six
// fields, a time of the written form, known verdict and list words, and no
// byte outside 0x21..0x7E but the five tabs. The fields are kept as written
// (escaped), which is what the report shows. False for anything else.
bool ParseDecisionLine(std::string_view text, CDecisionLine* line);
