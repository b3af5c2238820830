// Shared by the logging tests: a temporary folder per test and a clock that
// the test moves by hand. Header only, so the testing library does not link
// the logging one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "logging/log_clock.h"
#include "support/file_util.h"

namespace logging_test {

// The system-clock time of a local date and time (DST resolved by mktime).
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute, int second, int millis = 0) {
  std::tm tmLocal{};
  tmLocal.tm_year = year - 1900;
  tmLocal.tm_mon = month - 1;
  tmLocal.tm_mday = day;
  tmLocal.tm_hour = hour;
  tmLocal.tm_min = minute;
  tmLocal.tm_sec = second;
  tmLocal.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tmLocal)) +
         std::chrono::milliseconds(millis);
}

// Puts itself in place of the system clock for its lifetime.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point now) : m_now(now) {
    SetLogClock([this] {
      std::lock_guard<std::mutex> guard(m_mutex);
      return m_now;
    });
  }
  ~ManualClock() { SetLogClock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Set(std::chrono::system_clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_now = now;
  }

 private:
  std::mutex m_mutex;
  std::chrono::system_clock::time_point m_now;
};

// A fresh, empty folder below the system's temporary folder, removed at the
// end of the test.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("logging_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    m_dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // The folder as the loggers take it: ending in "/".
  std::string Dir() const { return m_dir.string() + "/"; }
  std::string Path(const std::string& name) const { return Dir() + name; }
  std::string Read(const std::string& path) const {
    std::string data;
    ReadFileToString(path, &data, "rb");
    return data;
  }
  bool Exists(const std::string& path) const { return FileExists(path); }

  std::filesystem::path m_dir;
};

}  // namespace logging_test
