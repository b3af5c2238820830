// The state file of the desktop registration: whatever the saved values
// hold (quotes, blanks at either end, "=", empty texts, absent keys), they
// read back exactly as they were written.
#include "app/desktop_proxy_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/proxy_backends.h"
#include "platform/fs.h"
#include "platform/gnome_proxy.h"
#include "platform/kioslaverc.h"

namespace {

namespace fs = std::filesystem;

TEST(SavedProxyTest, EveryValueReadsBackAsWritten) {
  std::string pattern = (fs::temp_directory_path() / "saved_proxy_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/saved-proxy.ini";

  CSavedProxySettings saved;
  saved.m_nOwnerPid = 4242;
  saved.m_places[kFilePlace] = {{kFileConnection, "ppp0"},
                                {kFileProxyServer, " http=school:3128; "},
                                {kFileFlags, "3"},
                                {kFileProxyBypass, "\"<local>\""}};
  saved.m_places[kGnomePlace] = {{platform::kGnomeMode, "'auto'"},
                                 {platform::kGnomeIgnoreHosts, "['localhost', \"it's\"]"},
                                 {platform::kGnomeHttpHost, std::nullopt},
                                 {platform::kGnomeHttpPort, "3128"}};
  saved.m_places[kKdePlace] = {{platform::kKdeProxyType, ""},
                               {platform::kKdeHttpProxy, " http://a=b 1 "},
                               {platform::kKdeNoProxyFor, std::nullopt}};
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(saved)));

  CSavedProxySettings read;
  ASSERT_TRUE(LoadSavedProxy(path, &read));
  EXPECT_EQ(read.m_nOwnerPid, 4242);
  ASSERT_EQ(read.m_places.count(kFilePlace), 1u);
  EXPECT_EQ(read.m_places[kFilePlace][kFileConnection], "ppp0");
  EXPECT_EQ(read.m_places[kFilePlace][kFileProxyServer],
            saved.m_places[kFilePlace][kFileProxyServer]);
  EXPECT_EQ(read.m_places[kFilePlace][kFileFlags], "3");
  EXPECT_EQ(read.m_places[kFilePlace][kFileProxyBypass],
            saved.m_places[kFilePlace][kFileProxyBypass]);
  ASSERT_EQ(read.m_places.count(kGnomePlace), 1u);
  EXPECT_EQ(read.m_places[kGnomePlace], saved.m_places[kGnomePlace]);
  ASSERT_EQ(read.m_places.count(kKdePlace), 1u);
  EXPECT_EQ(read.m_places[kKdePlace], saved.m_places[kKdePlace]);

  // Places that were not saved stay unsaved; a file without an owner is none.
  CSavedProxySettings fileOnly;
  fileOnly.m_nOwnerPid = 7;
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(fileOnly)));
  ASSERT_TRUE(LoadSavedProxy(path, &read));
  EXPECT_EQ(read.m_places.count(kFilePlace), 0u);
  EXPECT_EQ(read.m_places.count(kGnomePlace), 0u);
  EXPECT_EQ(read.m_places.count(kKdePlace), 0u);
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
  saved.m_places[kGnomePlace] = {{platform::kGnomeMode, "'none'"},
                                 {platform::kGnomeIgnoreHosts, std::nullopt},
                                 {platform::kGnomeHttpHost, std::nullopt},
                                 {platform::kGnomeHttpPort, std::nullopt}};
  saved.m_places[kKdePlace] = {{platform::kKdeProxyType, "0"},
                               {platform::kKdeHttpProxy, std::nullopt},
                               {platform::kKdeNoProxyFor, std::nullopt}};

  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "registered for https" : "registered for http only");
    CSavedProxySettings run = saved;
    run.m_bHttps = https;
    if (https) {
      run.m_places[kGnomePlace][platform::kGnomeHttpsHost] = "'school.example'";
      run.m_places[kGnomePlace][platform::kGnomeHttpsPort] = std::nullopt;
      run.m_places[kKdePlace][platform::kKdeHttpsProxy] = std::nullopt;
    }
    ASSERT_TRUE(platform::ReplaceFileAtomically(path, FormatSavedProxy(run)));
    CSavedProxySettings read;
    ASSERT_TRUE(LoadSavedProxy(path, &read));
    EXPECT_EQ(read.m_bHttps, https);
    EXPECT_EQ(read.m_places[kGnomePlace], run.m_places[kGnomePlace]);
    EXPECT_EQ(read.m_places[kKdePlace], run.m_places[kKdePlace]);
    EXPECT_EQ(read.m_places[kGnomePlace].count(platform::kGnomeHttpsHost), https ? 1u : 0u)
        << "a key that is not in the map is never written back";
    EXPECT_EQ(read.m_places[kKdePlace].count(platform::kKdeHttpsProxy), https ? 1u : 0u);
  }
  fs::remove_all(pattern);
}

// The state file keeps the bytes that earlier versions wrote: the places in
// this order, the keys sorted as they always were, the flags unquoted. So a
// file that an earlier run left behind at a crash is read by this one.
TEST(SavedProxyTest, FileOfAnEarlierVersionReadsAndWritesTheSameBytes) {
  std::string pattern = (fs::temp_directory_path() / "saved_proxy_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/saved-proxy.ini";
  const std::string earlier =
      "[Owner]\nPid=4242\n"
      "[File]\nSaved=1\nConnection=\"ppp0\"\nProxyServer=\" http=school:3128; \"\nFlags=3\n"
      "ProxyBypass=\"\"<local>\"\"\n"
      "[GNOME]\nSaved=1\nHttps=1\nhttp.port=\"3128\"\nhttps.host=\"'127.0.0.1'\"\n"
      "https.port=\"8080\"\nignore-hosts=\"['localhost', \"it's\"]\"\nmode=\"'auto'\"\n"
      "[KDE]\nSaved=1\nHttps=1\nProxyType=\"\"\nhttpProxy=\" http://a=b 1 \"\n"
      "httpsProxy=\"http://x 1\"\n";
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, earlier));
  CSavedProxySettings read;
  ASSERT_TRUE(LoadSavedProxy(path, &read));
  EXPECT_EQ(FormatSavedProxy(read), earlier);
  fs::remove_all(pattern);
}

}  // namespace
