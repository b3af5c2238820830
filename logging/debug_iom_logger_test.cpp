/*
 * Tests when CDebugIOMLogger switches on, how its file is named and what it holds. A fixture
 * points the global log registry at a temporary folder, and a fixed clock makes the date in the
 * file name and the time stamp predictable. Each test builds a logger, lets a CTcpClient or a
 * direct Attach call decide its owner, and then inspects the DebugIOMLogger folder.
 */
#include "logging/debug_iom_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger_manager.h"
#include "support/string_util.h"
#include "support/tcp_client.h"
#include "testing/log_test_util.h"

namespace {

using logging_test::LocalTime;
using logging_test::ManualClock;

// Points the registry, and with it the debug logger, at the test's folder.
class DebugIOMLoggerTest : public logging_test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // g_loggerManager is process-wide, so the folder is saved here and restored in TearDown;
    // otherwise later tests would log into a deleted temporary folder.
    m_strSavedDir = g_loggerManager.GetLogDir();
    g_loggerManager.SetLogDir(m_dir.string());
  }
  void TearDown() override {
    g_loggerManager.SetLogDir(m_strSavedDir);
    TempFolderTest::TearDown();
  }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> vecFiles;
    const std::filesystem::path folder = m_dir / "DebugIOMLogger";
    // The folder appears only once a handler has been added, and directory_iterator throws on a
    // missing path, so "no folder" counts as "no files".
    if (!std::filesystem::exists(folder)) return vecFiles;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      vecFiles.push_back(entry.path().filename().string());
    }
    return vecFiles;
  }

  std::string m_strSavedDir;
};

// CTcpClient-127.0.0.1_port_7050]_<n>_<n>_<n>_<n>.2014-06-26.log, the first
// number possibly negative.
bool IsTracedFileName(const std::string& strName) {
  const std::string strPrefix = "CTcpClient-127.0.0.1_port_7050]_";
  const std::string strSuffix = ".2014-06-26.log";
  if (strName.size() < strPrefix.size() + strSuffix.size() ||
      strName.compare(0, strPrefix.size(), strPrefix) != 0 ||
      strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0) {
    return false;
  }
  std::string strMiddle =
      strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
  // Only the first GUID field is printed as a signed 32-bit value, so only it can carry a minus
  // sign; the other three are 16-bit and never negative.
  if (!strMiddle.empty() && strMiddle[0] == '-') strMiddle.erase(0, 1);
  std::vector<std::string> vecNumbers;
  SplitString(strMiddle, "_", &vecNumbers);
  // For example, the middle "-5_1_2_3" becomes "5_1_2_3" and splits into exactly four digit
  // strings.
  if (vecNumbers.size() != 4) return false;
  for (const std::string& strNumber : vecNumbers) {
    if (strNumber.empty() || strNumber.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Never connects: the trace of an idle Disconnect is enough to show where
// lines go.
TEST_F(DebugIOMLoggerTest, OnlyAClientForPort7050IsTraced) {
  // Every stamp and file date reads 2014-06-26 09:05:03, so the whole case falls within one second
  // and one day.
  ManualClock clock(LocalTime(2014, 6, 26, 9, 5, 3));
  struct Case {
    const char* pszName;
    uint16_t nPort;
    bool bTraced;
  } const kCases[] = {
      {"port 7050", 7050, true},
      {"port 7051", 7051, false},
      {"port 0", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The files of one case are cleared so they are not counted in the next.
    std::filesystem::remove_all(m_dir / "DebugIOMLogger");
    auto pLogger = std::make_unique<CDebugIOMLogger>();
    CDebugIOMLogger* pRaw = pLogger.get();
    {
      // The inner block destroys the client and, with it, the logger it owns; pRaw must not be
      // used after the block.
      CTcpClient client("127.0.0.1", c.nPort, std::move(pLogger));
      EXPECT_EQ(pRaw->GetOwner(), &client);
      EXPECT_EQ(pRaw->IsEnabled(), c.bTraced);
      client.Disconnect();
      pRaw->LogFormat("%s %d", "formatted", 1);
    }
    const std::vector<std::string> vecFiles = LogFiles();
    if (!c.bTraced) {
      EXPECT_TRUE(vecFiles.empty());
      continue;
    }
    ASSERT_EQ(vecFiles.size(), 1u);
    EXPECT_TRUE(IsTracedFileName(vecFiles[0])) << vecFiles[0];
    const std::string strText = Read((m_dir / "DebugIOMLogger" / vecFiles[0]).string());
    // The formatter puts "\n<stamp>\n" only before the first message of the second, so "formatted
    // 1" follows the traces without a second stamp.
    EXPECT_EQ(strText.rfind("\n2014-06-26 09:05:03\n!!! CAsioSocketIOModal::Disconnect() enter\n"
                            "!!! CAsioSocketIOModal::Disconnect() leave\n"
                            "formatted 1\n",
                            0),
              0u)
        << strText;
  }
}

TEST_F(DebugIOMLoggerTest, AnOwnerThatIsNoClientLeavesItOff) {
  class OtherHost : public CTcpClient {
   public:
    // This class is a CTcpClient, so the dynamic_cast in Attach succeeds; only port 1 keeps
    // logging off. The null owner is rejected by the cast.
    OtherHost() : CTcpClient("127.0.0.1", 1) {}
  } other;
  CDebugIOMLogger logger;
  logger.Attach(nullptr);
  EXPECT_FALSE(logger.IsEnabled());
  logger.Attach(&other);
  EXPECT_FALSE(logger.IsEnabled());
  logger.WriteLine("ignored");
  EXPECT_TRUE(LogFiles().empty());
}

TEST_F(DebugIOMLoggerTest, AttachingTwiceKeepsOneFile) {
  auto pLogger = std::make_unique<CDebugIOMLogger>();
  CDebugIOMLogger* pRaw = pLogger.get();
  CTcpClient client("127.0.0.1", 7050, std::move(pLogger));
  client.Modal().SetOwner(&client);
  pRaw->WriteLine("once");
  // Attach returns early once logging is on, so a second attach must not open a second file.
  EXPECT_EQ(LogFiles().size(), 1u);
}

}  // namespace
