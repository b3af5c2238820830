/*
 * Tests the registry: SetLogDir's slash rule, one log or logger per name, emptied old files and
 * made folders, single removal, and DefaultLogDir following XDG_STATE_HOME. A recording handler
 * shows when a logger destroys its handlers.
 */
#include "logging/logger_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/trace_log.h"
#include "testing/log_test_util.h"

namespace {

using logging_test::LocalTime;
using logging_test::ManualClock;

class LoggerManagerTest : public logging_test::TempFolderTest {};

TEST(LoggerManagerDirTest, SetLogDirAddsOneSlashOnly) {
  // Each case pairs a folder with what GetLogDir must then hold. An empty folder stays empty, so
  // log paths are just "<name>.log".
  struct Case {
    const char* pszGiven;
    const char* pszKept;
  } const kCases[] = {
      {"", ""},
      {"/var/logs", "/var/logs/"},
      {"/var/logs/", "/var/logs/"},
      {"logs", "logs/"},
  };
  for (const Case& c : kCases) {
    CLoggerManager manager;
    manager.SetLogDir(c.pszGiven);
    EXPECT_EQ(manager.GetLogDir(), c.pszKept) << "given \"" << c.pszGiven << "\"";
  }
}

TEST_F(LoggerManagerTest, GetLogReturnsTheSameLogForTheSameName) {
  CLoggerManager manager;
  manager.SetLogDir(m_dir.string());
  CTraceLog* pFirst = manager.GetLog("net");
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(manager.GetLog("net"), pFirst);
  CTraceLog* pOther = manager.GetLog("disk");
  EXPECT_NE(pOther, pFirst);
  EXPECT_EQ(pFirst->GetPath(), Path("net.log"));

  pFirst->Write("one");
  // A repeated GetLog returns the open log without reopening it, so "one" is not emptied away by
  // the non-append open.
  EXPECT_EQ(manager.GetLog("net"), pFirst);
  pFirst->Write("two");
  EXPECT_EQ(Read(Path("net.log")), "one\ntwo\n");
}

TEST_F(LoggerManagerTest, GetLogEmptiesAnOldFileAndMakesTheFolder) {
  const std::string strDir = Path("deep/er/");
  std::filesystem::create_directories(strDir);
  // Content from an earlier run, which the non-append open must drop.
  ASSERT_TRUE(WriteStringToFile(strDir + "net.log", "from an earlier run\n"));
  CLoggerManager manager;
  manager.SetLogDir(strDir);
  manager.GetLog("net")->Write("new");
  EXPECT_EQ(Read(strDir + "net.log"), "new\n");

  CLoggerManager fresh;
  // Neither slash nor folders exist yet: SetLogDir adds the slash and the trace log makes all
  // three folders.
  fresh.SetLogDir(Path("not/yet/there"));
  fresh.GetLog("x")->Write("y");
  EXPECT_EQ(Read(Path("not/yet/there/x.log")), "y\n");
}

TEST_F(LoggerManagerTest, NullNameGivesANewLogEachTime) {
  CLoggerManager manager;
  manager.SetLogDir(m_dir.string());
  CTraceLog* pFirst = manager.GetLog(nullptr);
  CTraceLog* pSecond = manager.GetLog(nullptr);
  EXPECT_NE(pFirst, pSecond);
  EXPECT_NE(pFirst->GetPath(), pSecond->GetPath());
  // The file exists before any write, because opening it already creates it.
  EXPECT_TRUE(Exists(pFirst->GetPath()));
}

TEST_F(LoggerManagerTest, RemoveLogOnlyOnce) {
  CLoggerManager manager;
  manager.SetLogDir(m_dir.string());
  CTraceLog* pLog = manager.GetLog("gone");
  // The second call finds no entry holding that pointer. The pointer is only compared here, never
  // used.
  EXPECT_EQ(manager.RemoveLog(pLog), 1);
  EXPECT_EQ(manager.RemoveLog(pLog), 0);
  // A removed name is free again and gives a new log.
  EXPECT_NE(manager.GetLog("gone"), nullptr);
}

// Records what it is given and its own end.
class RecordingHandler : public CLogHandler {
 public:
  explicit RecordingHandler(std::vector<std::string>* pJournal) : m_pJournal(pJournal) {}
  // The "~" entry marks the moment the owning logger destroys this handler.
  ~RecordingHandler() override { m_pJournal->push_back("~"); }
  int Write(const std::string& strMessage) override {
    m_pJournal->push_back(strMessage);
    return 1;
  }

 private:
  std::vector<std::string>* m_pJournal;
};

TEST(LoggerManagerLoggerTest, GetLoggerGivesOneEmptyLoggerPerName) {
  std::vector<std::string> vecJournal;  // outlives the manager and its handler
  CLoggerManager manager;
  CLogger* pFirst = manager.GetLogger("decisions");
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(manager.GetLogger("decisions"), pFirst);
  EXPECT_NE(manager.GetLogger("other"), pFirst);
  // The empty name is a key like any other and gets its own logger.
  EXPECT_NE(manager.GetLogger(""), pFirst);
  // Without handlers a message goes nowhere.
  pFirst->Log("nothing");

  pFirst->AddHandler(new RecordingHandler(&vecJournal));
  manager.GetLogger("decisions")->Log("seen");
  EXPECT_EQ(vecJournal, std::vector<std::string>{"seen"});
}

TEST(LoggerManagerLoggerTest, GetLoggerFromManyThreadsAgrees) {
  CLoggerManager manager;
  constexpr int kThreads = 4;
  CLogger* pSeen[kThreads] = {};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot, and all are joined before the slots are read.
    vecThreads.emplace_back([&manager, &pSeen, t] { pSeen[t] = manager.GetLogger("shared"); });
  }
  for (std::thread& thread : vecThreads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(pSeen[t], manager.GetLogger("shared")) << t;
}

TEST(LoggerManagerLoggerTest, RemoveLoggerAndTheManagerDestroyTheLoggers) {
  std::vector<std::string> vecRemoved;
  std::vector<std::string> vecKept;
  {
    CLoggerManager manager;
    manager.GetLogger("removed")->AddHandler(new RecordingHandler(&vecRemoved));
    manager.GetLogger("kept")->AddHandler(new RecordingHandler(&vecKept));
    EXPECT_EQ(manager.RemoveLogger("removed"), 1);
    // RemoveLogger destroys the logger, and with it the handler, before it returns.
    EXPECT_EQ(vecRemoved, std::vector<std::string>{"~"});
    EXPECT_EQ(manager.RemoveLogger("removed"), 0);
    EXPECT_EQ(manager.RemoveLogger("never"), 0);
    EXPECT_TRUE(vecKept.empty());

    // A name removed is made anew, empty.
    manager.GetLogger("removed")->Log("dropped");
    EXPECT_EQ(vecRemoved, std::vector<std::string>{"~"});
  }
  // The kept logger and its handler die only with the manager, at the end of the scope.
  EXPECT_EQ(vecKept, std::vector<std::string>{"~"});
}

TEST_F(LoggerManagerTest, TraceLogLinesWithAndWithoutStamp) {
  // Seven milliseconds must appear as ".007", padded to three digits.
  ManualClock clock(LocalTime(2014, 6, 26, 9, 5, 3, 7));
  const std::string strPath = Path("trace.log");
  ASSERT_TRUE(WriteStringToFile(strPath, "kept\n"));
  {
    CTraceLog log(strPath, /*bAppend=*/true);
    log.Write("plain");
    log.SetTimeStamp(true);
    log.Write("stamped");
  }
  // Append mode keeps "kept". Stamps start only after SetTimeStamp(true), with two spaces before
  // the text.
  EXPECT_EQ(Read(strPath), "kept\nplain\n2014-06-26 09:05:03.007  stamped\n");
  {
    CTraceLog log(strPath, /*bAppend=*/false);
    log.Write("only");
  }
  EXPECT_EQ(Read(strPath), "only\n");
}

TEST(DefaultLogDirTest, FollowsXdgStateHome) {
  const char* pszSaved = std::getenv("XDG_STATE_HOME");
  // The old value is restored at the end. If there was none, the variable stays unset after the
  // unsetenv below.
  const std::string strSaved = pszSaved != nullptr ? pszSaved : "";
  setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(DefaultLogDir(), "/somewhere/state/ombrel/logs/");
  unsetenv("XDG_STATE_HOME");
  const char* pszHome = std::getenv("HOME");
  // The fallback is checked only with a non-empty HOME. A '/' is added only when HOME lacks one.
  if (pszHome != nullptr && *pszHome != '\0') {
    const std::string strHome = pszHome;
    EXPECT_EQ(DefaultLogDir(),
              strHome + (strHome.back() == '/' ? "" : "/") + ".local/state/ombrel/logs/");
  }
  if (pszSaved != nullptr) setenv("XDG_STATE_HOME", strSaved.c_str(), 1);
}

}  // namespace
