/*
 * Tests CLogger with its file handlers and formatters, and the free log functions. ManualClock
 * fixes the time the log code reads, so stamps, dated file names and rotation are checked against
 * chosen dates. Recording handlers and a bracketing formatter write into a shared journal, which
 * shows the order of writes and destructions. File checks read the files back only after the
 * logger or handler has closed them at the end of a scope.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_util.h"
#include "support/string_util.h"
#include "testing/log_test_util.h"

namespace {

using logging_test::LocalTime;
using logging_test::ManualClock;
using Clock = std::chrono::system_clock;

class LoggerFileTest : public logging_test::TempFolderTest {};

// ---------------------------------------------------------------------------
// Stamp blocks

struct StampStep {
  int nSecond;  // of 2014-06-26 09:05:<nSecond>
  int nMillis;
  const char* pszMessage;
};

struct StampCase {
  const char* pszName;
  std::vector<StampStep> vecSteps;
  const char* pszExpected;
};

TEST_F(LoggerFileTest, DateTimeFormatterWritesOneStampBlockPerSecond) {
  // A message whose second differs from the previous message's gets a block before it: a line
  // feed, the time to the second, and a line feed. Messages in the same second follow with nothing
  // between. In the third case "a\n" already ends its line, so the next block's leading line feed
  // leaves an empty line. In the fourth, second 3 after second 4 counts as new.
  const StampCase kCases[] = {
      {"one message", {{3, 0, "a"}}, "\n2014-06-26 09:05:03\na"},
      {"two in one second share a block",
       {{3, 10, "a"}, {3, 990, "b"}},
       "\n2014-06-26 09:05:03\nab"},
      {"the next second gets its own block",
       {{3, 990, "a\n"}, {4, 0, "b\n"}},
       "\n2014-06-26 09:05:03\na\n\n2014-06-26 09:05:04\nb\n"},
      {"a second seen before but not last gets a block again",
       {{3, 0, "a"}, {4, 0, "b"}, {3, 500, "c"}},
       "\n2014-06-26 09:05:03\na\n2014-06-26 09:05:04\nb\n2014-06-26 09:05:03\nc"},
  };
  for (const StampCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // A fresh clock per case keeps a previous case's last second from suppressing this case's
    // first block.
    ManualClock clock(LocalTime(2014, 6, 26, 9, 5, 0));
    // &c - kCases is the case's index, giving each case a file of its own.
    const std::string strPath = Path(std::string("stamp_") + std::to_string(&c - kCases) + ".log");
    {
      // The logger owns the handler and formatter given as new pointers. Leaving the scope closes
      // the file before it is read.
      CLogger logger(new CFileLogHandler(strPath, 0, 0, 0), new CDateTimeLogFormatter());
      for (const StampStep& step : c.vecSteps) {
        // The clock is set before each message, so the block carries that step's second.
        clock.Set(LocalTime(2014, 6, 26, 9, 5, step.nSecond, step.nMillis));
        logger.Log(step.pszMessage);
      }
    }
    EXPECT_EQ(Read(strPath), c.pszExpected);
  }
}

TEST_F(LoggerFileTest, LineVariantsAppendOneLineFeedAndNullIsIgnored) {
  const std::string strPath = Path("lines.log");
  {
    CLogger logger(new CFileLogHandler(strPath, 0, 0, 1), nullptr);
    // Null messages are dropped, line feed included.
    logger.Log(nullptr);
    logger.LogLine(nullptr);
    logger.Log("a");
    // Log and Write add nothing and LogLine and WriteLine add one line feed, giving "abc\nd\n".
    // LogFormat adds nothing beyond the format's own "\n".
    logger.Write("b");
    logger.LogLine("c");
    logger.WriteLine("d");
    logger.LogFormat("%s=%d\n", "n", 42);
  }
  EXPECT_EQ(Read(strPath), "abc\nd\nn=42\n");
}

// ---------------------------------------------------------------------------
// CLogger with recording handlers

struct Journal {
  std::vector<std::string> vecEntries;
};

class RecordingHandler : public CLogHandler {
 public:
  RecordingHandler(Journal* pJournal, std::string strName)
      : m_pJournal(pJournal), m_strName(std::move(strName)) {}
  // A "~name" entry records when the handler is destroyed, so the journal shows the order of
  // destruction.
  ~RecordingHandler() override { m_pJournal->vecEntries.push_back("~" + m_strName); }
  int Write(const std::string& strMessage) override {
    m_pJournal->vecEntries.push_back(m_strName + ":" + strMessage);
    return 1;
  }

 private:
  Journal* m_pJournal;
  std::string m_strName;
};

class BracketFormatter : public CLogFormatter {
 public:
  explicit BracketFormatter(Journal* pJournal) : m_pJournal(pJournal) {}
  ~BracketFormatter() override { m_pJournal->vecEntries.push_back("~formatter"); }
  // Brackets show that handlers receive the text after formatting.
  void Format(std::string* pText) override { *pText = "[" + *pText + "]"; }

 private:
  Journal* m_pJournal;
};

TEST(LoggerTest, HandlersGetTheFormattedMessageInOrderAndDieInOrder) {
  Journal journal;
  {
    CLogger logger;
    logger.AddHandler(new RecordingHandler(&journal, "h1"));
    logger.AddHandler(new RecordingHandler(&journal, "h2"));
    logger.SetFormatter(new BracketFormatter(&journal));
    logger.Log("x");
  }
  // Handlers receive a message in the order they were added and are destroyed in that order, with
  // the formatter last.
  const std::vector<std::string> vecExpected = {"h1:[x]", "h2:[x]", "~h1", "~h2", "~formatter"};
  EXPECT_EQ(journal.vecEntries, vecExpected);
}

TEST(LoggerTest, RemoveHandlerDestroysOnlyAHandlerOfItsOwn) {
  Journal journal;
  // Lives on the stack, outside any logger. Its own "~foreign" entry comes only after the check
  // below.
  RecordingHandler foreign(&journal, "foreign");
  {
    CLogger logger;
    auto* pFirst = new RecordingHandler(&journal, "h1");
    logger.AddHandler(pFirst);
    logger.AddHandler(new RecordingHandler(&journal, "h2"));
    // Removing an owned handler destroys it at once, which makes "~h1" the first entry.
    logger.RemoveHandler(pFirst);
    // A handler the logger doesn't own is left alone: nothing is removed or destroyed.
    logger.RemoveHandler(&foreign);
    logger.Log("y");
    logger.SetFormatter(new BracketFormatter(&journal));
    // Replacing the formatter destroys the old one. With none set, "z" reaches h2 unbracketed.
    logger.SetFormatter(nullptr);
    logger.Log("z");
  }
  const std::vector<std::string> vecExpected = {"~h1", "h2:y", "~formatter", "h2:z", "~h2"};
  EXPECT_EQ(journal.vecEntries, vecExpected);
}

TEST(LoggerTest, LogFormatCutsAtItsBuffer) {
  Journal journal;
  CLogger logger(new RecordingHandler(&journal, "h"), nullptr);
  // The message is 100 bytes longer than the format buffer.
  const std::string strLong(CLogger::kFormatBufferSize + 100, 'q');
  logger.LogFormat("%s", strLong.c_str());
  ASSERT_EQ(journal.vecEntries.size(), 1u);
  // The message is cut to one byte short of the buffer size rather than dropped.
  EXPECT_EQ(journal.vecEntries[0], "h:" + std::string(CLogger::kFormatBufferSize - 1, 'q'));
}

TEST_F(LoggerFileTest, MessagesOfConcurrentWritersNeverInterleave) {
  const std::string strPath = Path("threads.log");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // Four threads share one logger. The stamp formatter puts its blocks between their lines.
    CLogger logger(new CFileLogHandler(strPath, 0, 0, 0), new CDateTimeLogFormatter());
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
      vecThreads.emplace_back([&logger, t] {
        // Each line is 6 + 1 + 40 = 47 characters, ending in a letter per thread: thread 2 writes
        // "thread2" and 40 'c'.
        const std::string strLine = "thread" + std::to_string(t) + std::string(40, 'a' + t);
        for (int i = 0; i < kLines; ++i) logger.WriteLine(strLine);
      });
    }
    for (std::thread& thread : vecThreads) thread.join();
  }
  std::vector<std::string> vecLines;
  SplitString(Read(strPath), "\n", &vecLines);
  int nCounts[kThreads] = {};
  for (const std::string& strLine : vecLines) {
    // Stamp blocks give empty lines and lines starting with the year digit '2'. Thread lines start
    // with 't'.
    if (strLine.empty() || strLine[0] == '2') continue;  // stamp blocks
    // A torn or mixed line would differ in length or in content from its thread's line.
    ASSERT_EQ(strLine.size(), 47u) << "torn line: " << strLine;
    // Index 6 holds the thread's digit.
    const int t = strLine[6] - '0';
    ASSERT_EQ(strLine, "thread" + std::to_string(t) + std::string(40, 'a' + t));
    ++nCounts[t];
  }
  // Every line of every thread arrived.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nCounts[t], kLines) << "thread " << t;
}

// ---------------------------------------------------------------------------
// CFileLogHandler

struct SizeCase {
  const char* pszName;
  uint64_t nMaxBytes;
  int nBackupCount;
  std::vector<const char*> vecPresent;
  std::vector<const char*> vecAbsent;
};

TEST_F(LoggerFileTest, SizeHandlerKeepsTheBackupCount) {
  // At most ten 99-byte messages (990 bytes) fit under 1000, since eleven make 1089. So 60
  // messages need at least six files, more than the four kept with three backups, and ".4" must be
  // gone. With limit 0 everything stays in one file.
  const SizeCase kCases[] = {
      {"limit 1000, three backups", 1000, 3, {"", ".1", ".2", ".3"}, {".4"}},
      {"limit 1000, one backup", 1000, 1, {"", ".1"}, {".2"}},
      {"limit 0 never rotates", 0, 3, {""}, {".1"}},
  };
  // 60 messages of 99 bytes: 5940 bytes, enough for six files of 1000.
  const int kMessages = 60;
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = Path("size_" + std::to_string(&c - kCases) + ".log");
    std::string strAll;
    {
      CLogger logger(new CFileLogHandler(strPath, c.nMaxBytes, c.nBackupCount, 1), nullptr);
      for (int i = 0; i < kMessages; ++i) {
        char szNumber[8];
        std::snprintf(szNumber, sizeof(szNumber), "%03d", i);
        // 3 digits + 95 dots + a line feed make 99 bytes. The number makes each message distinct,
        // so the order check below means something.
        const std::string strMessage = szNumber + std::string(95, '.') + "\n";
        strAll += strMessage;
        logger.Write(strMessage);
      }
    }
    for (const char* pszSuffix : c.vecPresent) {
      EXPECT_TRUE(Exists(strPath + pszSuffix)) << "missing " << strPath << pszSuffix;
    }
    for (const char* pszSuffix : c.vecAbsent) {
      EXPECT_FALSE(Exists(strPath + pszSuffix)) << "unexpected " << strPath << pszSuffix;
    }
    // The kept files, oldest first, are exactly the newest messages.
    std::string strKept;
    // vecPresent lists the newest file first, so walking it backwards yields oldest first.
    for (auto it = c.vecPresent.rbegin(); it != c.vecPresent.rend(); ++it) {
      const std::string strFile = Read(strPath + *it);
      if (c.nMaxBytes != 0) {
        EXPECT_LE(strFile.size(), c.nMaxBytes) << *it;
      }
      strKept += strFile;
    }
    ASSERT_LE(strKept.size(), strAll.size());
    // The kept text must be exactly a tail of everything written: no gap, no reordering, no
    // repeat.
    EXPECT_EQ(strKept, strAll.substr(strAll.size() - strKept.size()));
    if (c.nMaxBytes == 0) {
      EXPECT_EQ(strKept, strAll);
    }
  }
}

TEST_F(LoggerFileTest, SizeHandlerCountsWhatAContinuedFileHolds) {
  const std::string strPath = Path("continued.log");
  // 950 bytes from an earlier run that the handler continues.
  ASSERT_TRUE(WriteStringToFile(strPath, std::string(950, 'o')));
  {
    CFileLogHandler handler(strPath, 1000, 2, 1);
    // 950 + 100 = 1050 exceeds 1000. The handler must count the existing bytes and move the old
    // file to ".1" before writing, leaving only the new 100 bytes in the main file.
    EXPECT_EQ(handler.Write(std::string(100, 'n')), 1);
  }
  EXPECT_EQ(Read(strPath + ".1"), std::string(950, 'o'));
  EXPECT_EQ(Read(strPath), std::string(100, 'n'));
}

TEST_F(LoggerFileTest, SizeHandlerMakesTheFoldersOfItsPath) {
  const std::string strPath = Path("a/b/c.log");
  {
    CFileLogHandler handler(strPath, 0, 0, 0);
    // Folders "a" and "b" are made on the way.
    EXPECT_EQ(handler.Write("x"), 1);
  }
  EXPECT_EQ(Read(strPath), "x");
}

TEST_F(LoggerFileTest, HandlerWithoutFileReportsTheDrop) {
  // A folder where the file should be: it can't be opened.
  const std::string strPath = Path("taken");
  std::filesystem::create_directories(strPath);
  CFileLogHandler handler(strPath, 0, 0, 0);
  // 0 reports that the message was dropped.
  EXPECT_EQ(handler.Write("lost"), 0);
}

// ---------------------------------------------------------------------------
// CDailyRotatingFileLogHandler

struct CleanupCase {
  const char* pszName;
  const char* pszConfigured;              // file name given to the handler
  std::vector<const char*> vecBefore;     // files lying in the folder
  const char* pszToday;                   // today's file
  std::vector<const char*> vecSurvivors;  // files besides today's that stay
};

TEST_F(LoggerFileTest, DailyHandlerLeavesOnlyTodaysFile) {
  // Each case gets its own folder. Afterwards the folder must hold exactly today's file plus the
  // listed survivors.
  const CleanupCase kCases[] = {
      {"older days go",
       "app.log",
       {"app.2014-06-24.log", "app.2014-06-25.log"},
       "app.2014-06-26.log",
       {}},
      {"other names and extensions stay",
       "app.log",
       {"app.2014-06-25.log", "other.2014-06-25.log", "app.2014-06-25.txt", "app.log"},
       "app.2014-06-26.log",
       {"other.2014-06-25.log", "app.2014-06-25.txt", "app.log"}},
      // Today's name ends in a dot, which the pattern does not match, so the
      // newest older file counts as the one to keep.
      {"no extension",
       "app",
       {"app.2014-06-24", "app.2014-06-25", "app.2014-06-25.log"},
       "app.2014-06-26.",
       {"app.2014-06-25", "app.2014-06-25.log"}},
      {"a later date (clock set back) never takes today's file",
       "app.log",
       {"app.2014-06-25.log", "app.2099-01-01.log"},
       "app.2014-06-26.log",
       {"app.2099-01-01.log"}},
  };
  // Noon of 2014-06-26 for every case. Today's name puts the date between base name and extension:
  // "app.log" gives "app.2014-06-26.log".
  ManualClock clock(LocalTime(2014, 6, 26, 12, 0, 0));
  for (const CleanupCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strDir = Path("cleanup_" + std::to_string(&c - kCases) + "/");
    std::filesystem::create_directories(strDir);
    for (const char* pszFile : c.vecBefore) {
      ASSERT_TRUE(WriteStringToFile(strDir + pszFile, "old"));
    }
    {
      CDailyRotatingFileLogHandler handler(strDir + c.pszConfigured);
      // GetFileName gives the dated path, not the configured one.
      EXPECT_EQ(handler.GetFileName(), strDir + c.pszToday);
      EXPECT_EQ(handler.Write("today"), 1);
    }
    EXPECT_EQ(Read(strDir + c.pszToday), "today");
    std::vector<std::string> vecExpected = {c.pszToday};
    for (const char* pszFile : c.vecSurvivors) vecExpected.push_back(pszFile);
    // Both lists are sorted because directory order is unspecified.
    std::sort(vecExpected.begin(), vecExpected.end());
    std::vector<std::string> vecFound;
    for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
      vecFound.push_back(entry.path().filename().string());
    }
    std::sort(vecFound.begin(), vecFound.end());
    EXPECT_EQ(vecFound, vecExpected);
  }
}

TEST_F(LoggerFileTest, DailyHandlerRotatesAtTheFirstWriteAfterMidnight) {
  // One second before midnight.
  ManualClock clock(LocalTime(2014, 6, 26, 23, 59, 59));
  const std::string strDay1 = Path("app.2014-06-26.log");
  const std::string strDay2 = Path("app.2014-06-27.log");
  CDailyRotatingFileLogHandler handler(Path("app.log"));
  EXPECT_EQ(handler.Write("before\n"), 1);

  // Two seconds later it is the next day.
  clock.Set(LocalTime(2014, 6, 27, 0, 0, 1));
  // Midnight alone changes nothing.
  EXPECT_TRUE(Exists(strDay1));
  EXPECT_FALSE(Exists(strDay2));

  // The first write after the date changes opens the new day's file, and the cleanup removes the
  // previous day's.
  EXPECT_EQ(handler.Write("after\n"), 1);
  EXPECT_FALSE(Exists(strDay1));
  EXPECT_EQ(Read(strDay2), "after\n");
  EXPECT_EQ(handler.GetFileName(), strDay2);
}

TEST_F(LoggerFileTest, DailyHandlerContinuesTheFileOfTheSameDay) {
  ManualClock clock(LocalTime(2014, 6, 26, 8, 0, 0));
  { CDailyRotatingFileLogHandler(Path("app.log")).Write("one\n"); }
  clock.Set(LocalTime(2014, 6, 26, 9, 0, 0));
  { CDailyRotatingFileLogHandler(Path("app.log")).Write("two\n"); }
  EXPECT_EQ(Read(Path("app.2014-06-26.log")), "one\ntwo\n");
}

// ---------------------------------------------------------------------------
// Free functions

TEST(LogFunctionsTest, FormatLocalTime) {
  // The local time is turned into seconds since the epoch, the form FormatLocalTime takes.
  const int64_t tTime = Clock::to_time_t(LocalTime(2014, 6, 26, 9, 5, 3));
  struct Case {
    const char* pszFormat;
    std::string strExpected;
  } const kCases[] = {
      {"%Y-%m-%d", "2014-06-26"},
      {"%Y-%m-%d %H:%M:%S", "2014-06-26 09:05:03"},
      {"", ""},
      // 130 bytes of output do not fit the 128-byte buffer: empty, not cut.
      {"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
       "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y",
       ""},
  };
  for (const Case& c : kCases) {
    // An empty format gives an empty string.
    EXPECT_EQ(FormatLocalTime(c.pszFormat, tTime), c.strExpected) << "format " << c.pszFormat;
  }
}

TEST(LogFunctionsTest, AddTimePrefixUsesTheLogClock) {
  ManualClock clock(LocalTime(2014, 6, 26, 9, 5, 3, 42));
  std::string strText = "text";
  AddTimePrefix(&strText);
  // Milliseconds are padded to three digits (42 gives "042"), followed by two spaces before the
  // text.
  EXPECT_EQ(strText, "2014-06-26 09:05:03.042  text");
}

TEST(LogFunctionsTest, HexDump) {
  struct Case {
    std::string strBytes;
    const char* pszExpected;
  } const kCases[] = {
      {"", ""},
      {std::string("\0", 1), "00 "},
      {"\x0a\xff", "0A FF "},
      {"Ab", "41 62 "},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HexDump(c.strBytes.data(), c.strBytes.size()), c.pszExpected)
        << "expected " << c.pszExpected;
  }
}

}  // namespace
