// The lines of a decision log's folder as the tests compare them: every file
// in name order, each line without its time (the line format's own tests
// show the time), so that expectations don't depend on the clock.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// Empty when the folder is missing.
inline std::vector<std::string> DecisionLogLines(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
  }
  return lines;
}

}  // namespace testing_support
