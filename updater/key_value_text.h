// The update description the server publishes: lines of key "=" value.
#pragma once

#include <map>
#include <string>

// Grammar read by Parse:
//   - a UTF-8 byte-order mark at the very start is dropped; no other
//     character-set conversion, bytes stay as received;
//   - CR and LF both end a line (CR LF therefore ends one line and leaves an
//     empty one, which is ignored);
//   - each line is trimmed of blanks and tabs; empty lines and lines without
//     "=" are ignored;
//   - the key is everything before the first "=", the value everything after
//     it (later "=" included), neither trimmed again, so "version = 2" has the
//     key "version " and the value " 2";
//   - keys compare byte by byte; a later line replaces an earlier one.
class CKeyValueText {
 public:
  // Replaces the content with the pairs of `text`.
  void Parse(const std::string& text);

  // The value of `key`, or `defaultValue` when there is none; *pFound (may be
  // null) tells which.
  std::string GetValue(const std::string& key, const std::string& defaultValue,
                       bool* pFound = nullptr) const;

  const std::map<std::string, std::string>& Pairs() const { return m_mapValues; }

 private:
  std::map<std::string, std::string> m_mapValues;
};
