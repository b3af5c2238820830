/*
 * Turns the update description text into a key-value map following the grammar in the header, and
 * looks keys up in that map.
 */
#include "updater/key_value_text.h"

#include <vector>

#include "support/string_util.h"

void CKeyValueText::Parse(const std::string& text) {
  m_mapValues.clear();
  std::string body = text;
  // compare clamps its count to the string length, so a body shorter than three bytes simply
  // compares unequal.
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  // Turning CR into LF makes CR LF produce an empty line, which the loop below skips.
  ReplaceAll(&body, "\r", "\n");
  std::vector<std::string> lines;
  SplitString(body, "\n", &lines);
  for (const std::string& raw : lines) {
    const std::string line = TrimString(raw, " \t");
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos) continue;
    // operator[] overwrites, so the last line with a given key wins.
    m_mapValues[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

std::string CKeyValueText::GetValue(const std::string& key, const std::string& defaultValue,
                                    bool* pFound) const {
  const auto it = m_mapValues.find(key);
  if (pFound != nullptr) *pFound = it != m_mapValues.end();
  return it != m_mapValues.end() ? it->second : defaultValue;
}
