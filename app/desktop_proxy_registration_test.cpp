// The state file of the desktop registration: whatever the saved values
// hold (quotes, blanks at either end, "=", empty texts, absent keys), they
// read back exactly as they were written.
#include "app/desktop_proxy_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

TEST(SavedProxyTest, EveryValueReadsBackAsWritten) {
  std::string pattern = (fs::temp_directory_path() / "saved_proxy_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/saved-proxy.ini";

  CSavedProxySettings saved;
  saved.m_nOwnerPid = 4242;
  saved.m_bFile = true;
  saved.m_strConnection = "ppp0";
  saved.m_file.strProxyServer = " http=school:3128; ";
  saved.m_file.nFlags = 3;
  saved.m_file.strProxyBypass = "\"<local>\"";
  saved.m_bGnome = true;
  saved.m_gnome = {{platform::kGnomeMode, "'auto'"},
                   {platform::kGnomeIgnoreHosts, "['localhost', \"it's\"]"},
                   {platform::kGnomeHttpHost, std::nullopt},
                   {platform::kGnomeHttpPort, "3128"}};
  saved.m_bKde = true;
  saved.m_kde = {{platform::kKdeProxyType, ""},
                 {platform::kKdeHttpProxy, " http://a=b 1 "},
                 {platform::kKdeNoProxyFor, std::nullopt}};
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(saved)));

  CSavedProxySettings read;
  ASSERT_TRUE(LoadSavedProxy(path, &read));
  EXPECT_EQ(read.m_nOwnerPid, 4242);
  EXPECT_TRUE(read.m_bFile);
  EXPECT_EQ(read.m_strConnection, "ppp0");
  EXPECT_EQ(read.m_file.strProxyServer, saved.m_file.strProxyServer);
  EXPECT_EQ(read.m_file.nFlags, 3u);
  EXPECT_EQ(read.m_file.strProxyBypass, saved.m_file.strProxyBypass);
  EXPECT_TRUE(read.m_bGnome);
  EXPECT_EQ(read.m_gnome, saved.m_gnome);
  EXPECT_TRUE(read.m_bKde);
  EXPECT_EQ(read.m_kde, saved.m_kde);

  // Places that were not saved stay unsaved; a file without an owner is none.
  CSavedProxySettings fileOnly;
  fileOnly.m_nOwnerPid = 7;
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(fileOnly)));
  ASSERT_TRUE(LoadSavedProxy(path, &read));
  EXPECT_FALSE(read.m_bFile);
  EXPECT_FALSE(read.m_bGnome);
  EXPECT_FALSE(read.m_bKde);
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, "[GNOME]\nSaved=1\n"));
  EXPECT_FALSE(LoadSavedProxy(path, &read));
  EXPECT_FALSE(LoadSavedProxy(pattern + "/missing.ini", &read));
  fs::remove_all(pattern);
}

// The https keys are given back only by a run that changed them: one that
// registered for http alone must not reset the user's https proxy, and one
// that registered for both must give back an absent key as absent.
TEST(SavedProxyTest, HttpsKeysComeBackOnlyFromARunThatSavedThem) {
  std::string pattern = (fs::temp_directory_path() / "saved_proxy_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/saved-proxy.ini";

  CSavedProxySettings saved;
  saved.m_nOwnerPid = 4243;
  saved.m_bGnome = true;
  saved.m_gnome = {{platform::kGnomeMode, "'none'"},
                   {platform::kGnomeIgnoreHosts, std::nullopt},
                   {platform::kGnomeHttpHost, std::nullopt},
                   {platform::kGnomeHttpPort, std::nullopt}};
  saved.m_bKde = true;
  saved.m_kde = {{platform::kKdeProxyType, "0"},
                 {platform::kKdeHttpProxy, std::nullopt},
                 {platform::kKdeNoProxyFor, std::nullopt}};

  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "registered for https" : "registered for http only");
    CSavedProxySettings run = saved;
    run.m_bHttps = https;
    if (https) {
      run.m_gnome[platform::kGnomeHttpsHost] = "'school.example'";
      run.m_gnome[platform::kGnomeHttpsPort] = std::nullopt;
      run.m_kde[platform::kKdeHttpsProxy] = std::nullopt;
    }
    ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(run)));
    CSavedProxySettings read;
    ASSERT_TRUE(LoadSavedProxy(path, &read));
    EXPECT_EQ(read.m_bHttps, https);
    EXPECT_EQ(read.m_gnome, run.m_gnome);
    EXPECT_EQ(read.m_kde, run.m_kde);
    EXPECT_EQ(read.m_gnome.count(platform::kGnomeHttpsHost), https ? 1u : 0u)
        << "a key that is not in the map is never written back";
    EXPECT_EQ(read.m_kde.count(platform::kKdeHttpsProxy), https ? 1u : 0u);
  }
  fs::remove_all(pattern);
}

}  // namespace
