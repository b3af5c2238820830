#include "proxy/decision_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/decision_log_lines.h"

namespace fs = std::filesystem;

namespace {

class DecisionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("decision-log-" + std::to_string(random()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string LogDir() const { return (m_dir / "log").string() + "/"; }

  std::vector<std::string> Lines() const { return testing_support::DecisionLogLines(m_dir / "log"); }

  static CDecisionRecord Record(EDecisionVerdict verdict, const std::string& host,
                                const std::string& url = "") {
    CDecisionRecord record;
    record.m_time = std::chrono::system_clock::now();
    record.m_eVerdict = verdict;
    record.m_eList = verdict == EDV_ALLOWED ? EML_NONE : EML_HOST;
    record.m_strHost = host;
    record.m_strUrl = url;
    return record;
  }

  fs::path m_dir;
};

// The account field: a name when the user database has one, the uid of a
// bare one, "?" when the kernel did not tell it, "-" from the per-user
// proxy, which does not ask.
TEST_F(DecisionLogTest, WritesEachRecordAsALineWithItsAccount) {
  CDecisionLog log("decisions-test-accounts");
  log.Configure(LogDir(), 0, 30);
  const struct {
    bool tells;
    bool known;
    uint32_t uid;
  } accounts[] = {{true, true, 0}, {true, true, 64999}, {true, false, 0}, {false, false, 0}};
  for (const auto& account : accounts) {
    CDecisionRecord record = Record(EDV_BLACK, "black.example", "http://black.example/x");
    record.m_bTellsAccount = account.tells;
    record.m_account.m_bKnown = account.known;
    record.m_account.m_nUid = account.uid;
    EXPECT_TRUE(log.Record(std::move(record)));
  }
  EXPECT_TRUE(log.Record(Record(EDV_ALLOWED, "ok.example")));
  log.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "root\tblack\thost\tblack.example\thttp://black.example/x",
                         "64999\tblack\thost\tblack.example\thttp://black.example/x",
                         "?\tblack\thost\tblack.example\thttp://black.example/x",
                         "-\tblack\thost\tblack.example\thttp://black.example/x",
                         "-\tallowed\t-\tok.example\t-",
                     }));
  EXPECT_EQ(fs::status(m_dir / "log").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Records that find the queue full are counted, never waited for, and the
// count is written with the next lines.
TEST_F(DecisionLogTest, AFullQueueCountsWhatItDropsAndWritesTheCount) {
  CDecisionLog log("decisions-test-full", /*queueLimit=*/3);
  // No writer runs before the first Configure: the queue fills up.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(log.Record(Record(EDV_BLACK, "h" + std::to_string(i) + ".example")), i < 3) << i;
  }
  log.Configure(LogDir(), 0, 30);
  log.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "-\tblack\thost\th0.example\t-",
                         "-\tblack\thost\th1.example\t-",
                         "-\tblack\thost\th2.example\t-",
                         "-\tdropped\t-\t-\t2",
                     }));
}

// A folder that can't be made (a file in its way), as a full disk: the lines
// are lost, but counted, and the count is written once a write succeeds.
TEST_F(DecisionLogTest, LinesAFailedWriteLostAreCountedAndWrittenLater) {
  CDecisionLog log("decisions-test-failed");
  std::ofstream(m_dir / "file") << "in the way";
  log.Configure((m_dir / "file/log/").string(), 0, 30);
  for (int i = 0; i < 4; ++i) log.Record(Record(EDV_DANGER, "d.example"));
  log.Flush();
  log.Configure(LogDir(), 0, 30);
  log.Record(Record(EDV_BLACK, "b.example"));
  log.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "-\tblack\thost\tb.example\t-",
                         "-\tdropped\t-\t-\t4",
                     }));
}

TEST_F(DecisionLogTest, TheEndWritesWhatWasRecorded) {
  {
    CDecisionLog log("decisions-test-end");
    log.Configure(LogDir(), 0, 30);
    for (int i = 0; i < 100; ++i) log.Record(Record(EDV_IMAGE, "i.example", "http://i.example/a.gif"));
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.back(), "-\timage\thost\ti.example\thttp://i.example/a.gif");
}

}  // namespace
