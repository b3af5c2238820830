/*
 * Writes and reads the six-field, tab-separated decision log line. Formatting escapes each
 * free-text field so it holds only bytes 0x21 to 0x7E, then joins the fields with the verdict and
 * list words from the tables below. Parsing accepts only that exact shape, keeps the fields
 * escaped, and finds the enums by position in the same tables.
 */
#include "proxy/decision_line.h"

#include "logging/logger.h"

namespace {

// Indexed by EDecisionVerdict in both directions, so its order must follow the enum.
const char* const kVerdictWords[kDecisionVerdictCount] = {"allowed", "black", "danger", "image",
                                                          "port",    "control", "dropped"};
const char* const kListWords[] = {"-", "host", "url"};

constexpr char kEmptyField[] = "-";
constexpr char kTimeShape[] = "dddd-dd-ddTdd:dd:dd+dd:dd";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The time field as DecisionTime writes it, digit for digit.
bool IsDecisionTime(std::string_view text) {
  constexpr size_t kLength = sizeof(kTimeShape) - 1;
  if (text.size() != kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    const char shape = kTimeShape[i];
    const char c = text[i];
    // 'd' wants a digit, '+' accepts either sign of the offset, and every other shape character
    // must appear as is; a 'Z' where the sign belongs fails.
    if (shape == 'd' ? !IsDigit(c) : shape == '+' ? c != '+' && c != '-' : c != shape) return false;
  }
  return true;
}

}  // namespace

const char* VerdictWord(EDecisionVerdict verdict) {
  return kVerdictWords[verdict];
}

const char* ListWord(EMatchedList list) {
  return kListWords[list];
}

std::string DecisionTime(std::chrono::system_clock::time_point time) {
  // strftime writes the offset as +hhmm; ISO 8601's extended form has the colon.
  std::string text = FormatLocalTime(
      "%Y-%m-%dT%H:%M:%S%z", static_cast<int64_t>(std::chrono::system_clock::to_time_t(time)));
  // Puts the colon before the last two digits: +0100 becomes +01:00; the guard keeps a too-short
  // result from being indexed below zero.
  if (text.size() >= 2) text.insert(text.size() - 2, ":");
  return text;
}

std::string EscapeDecisionField(std::string_view text) {
  if (text.empty()) return kEmptyField;
  // A literal '-' would read back as the empty-field marker, so it is escaped like a forbidden
  // byte.
  if (text == kEmptyField) return "\\x2d";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too means every backslash in the output starts an escape, so "\x0a"
    // typed by a client becomes "\x5cx0a".
    if (byte < 0x21 || byte > 0x7E || c == '\\') {
      out += "\\x";
      // High nibble then low: byte 0xC3 gives 'c' then '3'.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormatDecisionLine(const CDecisionLine& line) {
  std::string out = EscapeDecisionField(line.m_strTime);
  out += '\t';
  out += EscapeDecisionField(line.m_strAccount);
  out += '\t';
  out += VerdictWord(line.m_eVerdict);
  out += '\t';
  out += ListWord(line.m_eList);
  out += '\t';
  out += EscapeDecisionField(line.m_strHost);
  out += '\t';
  out += EscapeDecisionField(line.m_strUrl);
  out += '\n';
  return out;
}

bool ParseDecisionLine(std::string_view text, CDecisionLine* line) {
  std::string_view fields[6];
  size_t count = 0;
  size_t start = 0;
  // The loop runs one past the end so the end of the text closes the last field as a tab would.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\t') {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x21 || byte > 0x7E) return false;
      continue;
    }
    // A seventh field or an empty one (empty text, two tabs in a row, a leading or trailing tab)
    // refuses the line.
    if (count == 6 || i == start) return false;
    fields[count++] = text.substr(start, i - start);
    start = i + 1;
  }
  if (count != 6 || !IsDecisionTime(fields[0])) return false;
  int verdict = 0;
  while (verdict < kDecisionVerdictCount && fields[2] != kVerdictWords[verdict]) ++verdict;
  int list = 0;
  while (list < 3 && fields[3] != kListWords[list]) ++list;
  // Nothing is written to line until every check passed, so a refused line leaves it as it was.
  if (verdict == kDecisionVerdictCount || list == 3) return false;
  line->m_strTime.assign(fields[0]);
  line->m_strAccount.assign(fields[1]);
  line->m_eVerdict = static_cast<EDecisionVerdict>(verdict);
  line->m_eList = static_cast<EMatchedList>(list);
  line->m_strHost.assign(fields[4]);
  line->m_strUrl.assign(fields[5]);
  return true;
}
