/*
 * Tests CDatedFileLogHandler in a temporary folder, with the time it sees fixed by a ManualClock.
 * They cover when each date's file starts, size replacement until a day is full, which dated files
 * are removed by age, and how FirstKeptDate counts calendar days under a fixed time zone with
 * daylight saving. They also cover owner-only permissions, making the file again after it is
 * removed, retries once per second after a failed opening, and use as a logger's handler. Each
 * test makes its own handler, so no test depends on another's files.
 */
#include "logging/dated_log_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_util.h"
#include "testing/log_test_util.h"

namespace {

using logging_test::LocalTime;
using logging_test::ManualClock;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Adds folder-listing and permission helpers to the temporary-folder fixture, whose Dir and Path
// give the test folder and paths inside it.
class DatedHandlerTest : public logging_test::TempFolderTest {
 protected:
  // The names in a folder, sorted.
  std::vector<std::string> Names(const std::string& strDir) const {
    std::vector<std::string> vecNames;
    for (const auto& entry : fs::directory_iterator(strDir)) {
      vecNames.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order; sorting lets a listing be compared with a sorted list
    // of expected names.
    std::sort(vecNames.begin(), vecNames.end());
    return vecNames;
  }
  static fs::perms Perms(const std::string& strPath) {
    // Masking drops the set-user-ID, set-group-ID and sticky bits, so only read, write and execute
    // bits are compared.
    return fs::status(strPath).permissions() & fs::perms::mask;
  }
};

// Puts a time zone in place for its lifetime, so that local dates are known.
class ScopedTimeZone {
 public:
  // Setting TZ alone is not enough: tzset makes the C library's local-time conversions reread it.
  explicit ScopedTimeZone(const char* pszZone) {
    const char* pszSaved = std::getenv("TZ");
    m_bHadZone = pszSaved != nullptr;
    if (m_bHadZone) m_strSaved = pszSaved;
    setenv("TZ", pszZone, 1);
    tzset();
  }
  // Restores the earlier TZ, or removes it if there was none, and calls tzset again so later tests
  // convert with the zone they started with.
  ~ScopedTimeZone() {
    if (m_bHadZone) {
      setenv("TZ", m_strSaved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time when it is destroyed, so copying is forbidden.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool m_bHadZone = false;
  std::string m_strSaved;
};

// Central European time, with its daylight-saving rules spelled out so that
// no zone files are needed: summer time from the last Sunday of March (a
// 23-hour day) to the last Sunday of October (a 25-hour day).
constexpr const char* kZoneWithDst = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(DatedHandlerTest, EachDateGetsItsFileAtItsFirstWrite) {
  // One second before midnight, so the next date comes two seconds later.
  ManualClock clock(LocalTime(2014, 6, 26, 23, 59, 59));
  CDatedFileLogHandler handler(m_dir.string(), "decisions", "log", 0, 4, /*nKeepDays=*/2);
  EXPECT_EQ(handler.GetFileName(), Path("decisions.2014-06-26.log"));
  EXPECT_EQ(handler.Write("one\n"), 1);

  clock.Set(LocalTime(2014, 6, 27, 0, 0, 1));
  // The new date has begun but nothing was written yet, so its file does not exist: a date's file
  // starts at its first write.
  EXPECT_EQ(Names(Dir()), std::vector<std::string>{"decisions.2014-06-26.log"});
  EXPECT_EQ(handler.Write("two\n"), 1);
  EXPECT_EQ(handler.Write("three\n"), 1);
  EXPECT_EQ(handler.GetFileName(), Path("decisions.2014-06-27.log"));
  EXPECT_EQ(Read(Path("decisions.2014-06-26.log")), "one\n");
  EXPECT_EQ(Read(Path("decisions.2014-06-27.log")), "two\nthree\n");

  // With two days kept, the third date takes the first one's file away.
  clock.Set(LocalTime(2014, 6, 28, 10, 0, 0));
  EXPECT_EQ(handler.Write("four\n"), 1);
  const std::vector<std::string> vecExpected = {"decisions.2014-06-27.log",
                                                "decisions.2014-06-28.log"};
  EXPECT_EQ(Names(Dir()), vecExpected);
}

TEST_F(DatedHandlerTest, ContinuesTheFileOfTheSameDay) {
  ManualClock clock(LocalTime(2014, 6, 26, 8, 0, 0));
  { CDatedFileLogHandler(Dir(), "d", "log", 0, 1, 1).Write("one\n"); }
  clock.Set(LocalTime(2014, 6, 26, 9, 0, 0));
  { CDatedFileLogHandler(Dir(), "d", "log", 0, 1, 1).Write("two\n"); }
  // The second handler adds to the day's file rather than starting it empty.
  EXPECT_EQ(Read(Path("d.2014-06-26.log")), "one\ntwo\n");
}

TEST_F(DatedHandlerTest, ReplacesBySizeUntilTheDayIsFullAndStartsAfreshOnTheNext) {
  ManualClock clock(LocalTime(2014, 6, 26, 12, 0, 0));
  const std::string strDay1 = Path("d.2014-06-26.log");
  const std::string strDay2 = Path("d.2014-06-27.log");
  CDatedFileLogHandler handler(Dir(), "d", "log", /*nMaxBytes=*/100, /*nBackupCount=*/2,
                               /*nKeepDays=*/2);
  // Five messages of 40 bytes: two fit a file of 100 bytes.
  std::vector<std::string> vecMessages;
  for (char c = 'a'; c <= 'e'; ++c) vecMessages.push_back(std::string(39, c) + "\n");
  // Trace: a and b fill 80 bytes; c would make 120, over 100, so the file becomes .1. c and d
  // follow; e replaces again, .1 becomes .2. That leaves .2 = a+b, .1 = c+d and the file = e.
  for (const std::string& strMessage : vecMessages) EXPECT_EQ(handler.Write(strMessage), 1);
  EXPECT_EQ(Read(strDay1), vecMessages[4]);
  EXPECT_EQ(Read(strDay1 + ".1"), vecMessages[2] + vecMessages[3]);
  EXPECT_EQ(Read(strDay1 + ".2"), vecMessages[0] + vecMessages[1]);
  EXPECT_FALSE(Exists(strDay1 + ".3"));
  // The day is full: what still fits is written, what would make its first
  // lines go is refused.
  EXPECT_EQ(handler.Write(vecMessages[0]), 1);
  // The file holds 80 bytes, and 80 + 40 exceeds 100 while .2 exists, so Write refuses and returns
  // 0 and nothing is replaced.
  EXPECT_EQ(handler.Write(vecMessages[1]), 0);
  EXPECT_EQ(Read(strDay1), vecMessages[4] + vecMessages[0]);
  EXPECT_EQ(Read(strDay1 + ".2"), vecMessages[0] + vecMessages[1]);

  clock.Set(LocalTime(2014, 6, 27, 0, 0, 0));
  // The size check now uses the new date's file, which is empty, so the write succeeds without
  // touching the 26th's backups.
  EXPECT_EQ(handler.Write(vecMessages[0]), 1);
  EXPECT_EQ(Read(strDay2), vecMessages[0]);
  EXPECT_FALSE(Exists(strDay2 + ".1"));
  // The kept day keeps its backups.
  const std::vector<std::string> vecExpected = {"d.2014-06-26.log", "d.2014-06-26.log.1",
                                                "d.2014-06-26.log.2", "d.2014-06-27.log"};
  EXPECT_EQ(Names(Dir()), vecExpected);
}

// One removal scenario: the folder before the handler is made and the names expected after its
// constructor has run.
struct RemovalCase {
  const char* pszName;
  Clock::time_point now;
  int nKeepDays;
  const char* pszExt;
  std::vector<const char*> vecBefore;  // a name ending in "/" is a folder
  std::vector<const char*> vecAfter;   // today's file included
};

TEST_F(DatedHandlerTest, RemovesOnlyItsDatedFilesOlderThanTheDaysKept) {
  const Clock::time_point kJune26 = LocalTime(2014, 6, 26, 12, 0, 0);
  // In "other names stay", "D…" and ".LOG" keep their case and still stay, because the name is
  // checked exactly. A suffix must be only digits, so ".x", ".1.gz" and a bare trailing dot stay;
  // the folder "….log.3" stays because folders are skipped. In "no extension", "d.2014-06-25.log"
  // stays because ".log" is not a digit suffix.
  const RemovalCase kCases[] = {
      {"one day kept: older days and their numbered parts go",
       kJune26,
       1,
       "log",
       {"d.2014-06-20.log", "d.2014-06-20.log.1", "d.2014-06-20.log.12", "d.2014-06-25.log.3",
        "d.2014-06-26.log.1"},
       {"d.2014-06-26.log", "d.2014-06-26.log.1"}},
      {"three days kept",
       kJune26,
       3,
       "log",
       {"d.2014-06-23.log", "d.2014-06-23.log.1", "d.2014-06-24.log", "d.2014-06-24.log.1",
        "d.2014-06-25.log"},
       {"d.2014-06-24.log", "d.2014-06-24.log.1", "d.2014-06-25.log", "d.2014-06-26.log"}},
      {"zero days count as one", kJune26, 0, "log", {"d.2014-06-25.log"}, {"d.2014-06-26.log"}},
      {"other names stay",
       kJune26,
       1,
       "log",
       {"other.2014-06-20.log", "d.2014-06-20.txt", "d.2014-06-20.log.x", "d.2014-06-20.log.1.gz",
        "d.2014-06-20.log.", "d.2014-6-20.log", "d.2014-06-2x.log", "D.2014-06-20.log",
        "d.2014-06-20.LOG", "d.2014-06-20.logx", "d.log", "xd.2014-06-20.log",
        "d.2014-06-20.log.3/"},
       {"D.2014-06-20.log", "d.2014-06-20.LOG", "d.2014-06-20.log.", "d.2014-06-20.log.1.gz",
        "d.2014-06-20.log.3", "d.2014-06-20.log.x", "d.2014-06-20.logx", "d.2014-06-20.txt",
        "d.2014-06-26.log", "d.2014-06-2x.log", "d.2014-6-20.log", "d.log", "other.2014-06-20.log",
        "xd.2014-06-20.log"}},
      {"later dates (a clock set back) stay",
       kJune26,
       1,
       "log",
       {"d.2099-01-01.log", "d.2099-01-01.log.1", "d.2014-06-27.log"},
       {"d.2014-06-26.log", "d.2014-06-27.log", "d.2099-01-01.log", "d.2099-01-01.log.1"}},
      {"back over the turn of the year",
       LocalTime(2015, 1, 1, 0, 30, 0),
       2,
       "log",
       {"d.2014-12-30.log", "d.2014-12-31.log.1"},
       {"d.2014-12-31.log.1", "d.2015-01-01.log"}},
      {"no extension",
       kJune26,
       1,
       "",
       {"d.2014-06-25", "d.2014-06-25.1", "d.2014-06-25.log"},
       {"d.2014-06-25.log", "d.2014-06-26"}},
  };
  for (const RemovalCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    ManualClock clock(c.now);
    // Each case gets its own folder, numbered by its index, so no case sees another's files.
    const std::string strDir = Path("removal_" + std::to_string(&c - kCases) + "/");
    fs::create_directories(strDir);
    for (const std::string strName : c.vecBefore) {
      if (strName.back() == '/') {
        fs::create_directories(strDir + strName);
      } else {
        ASSERT_TRUE(WriteStringToFile(strDir + strName, "old"));
      }
    }
    // The constructor alone does the clean-up and opens today's file; that is why each list of
    // names after includes today's file.
    CDatedFileLogHandler handler(strDir, "d", c.pszExt, 0, 3, c.nKeepDays);
    std::vector<std::string> vecExpected(c.vecAfter.begin(), c.vecAfter.end());
    std::sort(vecExpected.begin(), vecExpected.end());
    EXPECT_EQ(Names(strDir), vecExpected);
  }
}

TEST(DatedHandlerDateTest, FirstKeptDateCountsCalendarDays) {
  // A fixed zone with daylight saving makes the local dates, and the 23- and 25-hour days, the
  // same on every machine.
  ScopedTimeZone zone(kZoneWithDst);
  struct Case {
    const char* pszName;
    Clock::time_point now;
    int nKeepDays;
    const char* pszExpected;
  } const kCases[] = {
      {"one day is today", LocalTime(2014, 6, 26, 0, 0, 0), 1, "2014-06-26"},
      {"below one counts as one", LocalTime(2014, 6, 26, 23, 59, 59), -5, "2014-06-26"},
      {"a week", LocalTime(2014, 6, 26, 12, 0, 0), 7, "2014-06-20"},
      {"over a leap day", LocalTime(2016, 3, 1, 6, 0, 0), 2, "2016-02-29"},
      // 24 hours before 00:30 on the day after the 23-hour day lie two dates
      // back; a calendar day is one.
      {"after the spring change", LocalTime(2014, 3, 31, 0, 30, 0), 2, "2014-03-30"},
      {"across the spring change", LocalTime(2014, 3, 30, 23, 30, 0), 2, "2014-03-29"},
      // 24 hours before 23:30 on the 25-hour day it is still that day.
      {"late on the autumn change day", LocalTime(2014, 10, 26, 23, 30, 0), 2, "2014-10-25"},
      {"after the autumn change", LocalTime(2014, 10, 27, 0, 30, 0), 2, "2014-10-26"},
      {"so far back the year has no four digits", LocalTime(2014, 6, 26, 12, 0, 0), 800000, ""},
  };
  for (const Case& c : kCases) {
    // FirstKeptDate takes seconds since the epoch, hence the conversion from the time point.
    EXPECT_EQ(CDatedFileLogHandler::FirstKeptDate(Clock::to_time_t(c.now), c.nKeepDays),
              c.pszExpected)
        << c.pszName;
  }
}

TEST_F(DatedHandlerTest, FilesAndFoldersItMakesAreForTheOwnerOnly) {
  ManualClock clock(LocalTime(2014, 6, 26, 12, 0, 0));
  const std::string strDir = Path("logs/deep");
  // The folder "logs/deep" does not exist yet, so the handler makes both levels.
  CDatedFileLogHandler handler(strDir, "d", "log", /*nMaxBytes=*/10, 1, 1);
  EXPECT_EQ(handler.Write("0123456789"), 1);
  // 10 + 1 bytes exceeds the 10-byte limit, so the full file becomes .1 and a new file is made;
  // both kinds of file get their permissions checked.
  EXPECT_EQ(handler.Write("x"), 1);  // replaces the file by size
  const fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(Perms(Path("logs")), fs::perms::owner_all);
  EXPECT_EQ(Perms(strDir), fs::perms::owner_all);
  EXPECT_EQ(Perms(strDir + "/d.2014-06-26.log"), kOwnerRw);
  EXPECT_EQ(Perms(strDir + "/d.2014-06-26.log.1"), kOwnerRw);
}

TEST_F(DatedHandlerTest, WritingGoesOnAfterItsFileOrFolderWasRemoved) {
  struct Case {
    const char* pszName;
    const char* pszRemoved;
  } const kCases[] = {
      {"file removed", "logs/d.2014-06-26.log"},
      {"folder removed", "logs"},
  };
  ManualClock clock(LocalTime(2014, 6, 26, 12, 0, 0));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // Starts every case without the folder, so the handler makes it, and so the folder case can
    // remove it afresh.
    fs::remove_all(Path("logs"));
    const std::string strFile = Path("logs/d.2014-06-26.log");
    CDatedFileLogHandler handler(Path("logs/"), "d", "log", 0, 1, 1);
    EXPECT_EQ(handler.Write("before\n"), 1);
    fs::remove_all(Path(c.pszRemoved));
    ASSERT_FALSE(Exists(strFile));
    // Within the same second: a file that was open is made again at once.
    EXPECT_EQ(handler.Write("after\n"), 1);
    EXPECT_EQ(handler.Write("more\n"), 1);
    // "before" went with the removed file, so only the later lines are read back.
    EXPECT_EQ(Read(strFile), "after\nmore\n");
    EXPECT_EQ(Perms(Path("logs")), fs::perms::owner_all);
    EXPECT_EQ(Perms(strFile), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(DatedHandlerTest, WithoutFileWritesFailAndItTriesAgainOncePerSecond) {
  const Clock::time_point start = LocalTime(2014, 6, 26, 12, 0, 0);
  ManualClock clock(start);
  // A file where a folder of the path should be: no folder can be made under
  // it, whoever runs the test.
  const std::string strBlocker = Path("blocked");
  ASSERT_TRUE(WriteStringToFile(strBlocker, "x"));
  // The constructor's opening fails, which records the second 12:00:00 as the last failure.
  CDatedFileLogHandler handler(strBlocker + "/logs", "d", "log", 0, 1, 1);
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_EQ(handler.Write("lost\n"), 0);

  // Cleared up within the same second: no new attempt yet.
  fs::remove(strBlocker);
  clock.Set(start + std::chrono::milliseconds(900));
  // 900 ms later it is still the same second, and there is no file, so no new opening is tried and
  // the message is lost.
  EXPECT_EQ(handler.Write("lost too\n"), 0);
  // No opening was tried, so nothing was made at the blocker's path.
  EXPECT_FALSE(Exists(strBlocker));

  clock.Set(start + std::chrono::seconds(1));
  // A new second has begun, so the opening is tried again; it makes the folders and the file.
  EXPECT_EQ(handler.Write("kept\n"), 1);
  EXPECT_TRUE(handler.IsOpen());
  EXPECT_EQ(Read(strBlocker + "/logs/d.2014-06-26.log"), "kept\n");
}

TEST_F(DatedHandlerTest, WorksAsTheHandlerOfALogger) {
  ManualClock clock(LocalTime(2014, 6, 26, 12, 0, 0));
  {
    // The handler is given to the logger and written through it, and the logger goes out of scope
    // before the file is read.
    CLogger logger(new CDatedFileLogHandler(Dir(), "d", "log", 0, 1, 1), nullptr);
    logger.WriteLine("a decision");
  }
  EXPECT_EQ(Read(Path("d.2014-06-26.log")), "a decision\n");
}

}  // namespace
