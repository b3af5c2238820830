// The systemd units in packaging/, the user unit and the machine service's
// system unit: systemd itself reads each without a complaint, and each keeps
// what the proxy relies on under a service manager (the system unit also
// the confinement that keeps a protected account from the service's files).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/tarnwick_app.h"
#include "app/tarnwick_service.h"
#include "testing/tarnwick_fixture.h"

namespace fs = std::filesystem;
using namespace tarnwick_testing;

namespace {

#ifndef OMBREL_SOURCE_DIR
#define OMBREL_SOURCE_DIR "."
#endif

std::string UnitText() {
  return ReadFile(fs::path(OMBREL_SOURCE_DIR) / "packaging" / "tarnwick.service");
}

TEST(ServiceUnitTest, RestartsOnFailureAndEndsInOrder) {
  const std::string unit = UnitText();
  ASSERT_FALSE(unit.empty()) << "packaging/tarnwick.service is missing";
  for (const char* line : {"\nType=exec\n", "\nRestart=on-failure\n", "\nKillSignal=SIGTERM\n",
                           "\nExecStart=%h/.local/lib/ombrel/tarnwick\n",
                           "\nWantedBy=default.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "the unit lacks" << line;
  }
  // A start beside a running copy, or without a configuration to run on, is
  // no failure to retry.
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(kExitAlreadyRunning) + " " +
                      std::to_string(kExitNoConfiguration) + "\n"),
            std::string::npos);
}

// The packaged unit (cmake/Install.cmake) is the portable one naming the
// installed program: the two never differ in how the service runs.
TEST(ServiceUnitTest, PackagedUnitDiffersOnlyInTheProgram) {
  // The build folder: the one the program is built in, app/ below it.
  const fs::path build = fs::path(TarnwickBinary()).parent_path().parent_path();
  const std::string packaged = ReadFile(build / "install" / "tarnwick.service.in");
  ASSERT_FALSE(packaged.empty()) << "cmake/Install.cmake made no packaged unit";
  EXPECT_NE(packaged.find("\nExecStart=@OMBREL_PREFIX@/lib/ombrel/tarnwick\n"), std::string::npos);
  const auto body = [](std::string unit) {  // from [Unit] on, without ExecStart
    unit = unit.substr(unit.find("[Unit]"));
    const size_t start = unit.find("\nExecStart=");
    return unit.erase(start, unit.find('\n', start + 1) - start);
  };
  EXPECT_EQ(body(packaged), body(UnitText()));
}

TEST(ServiceUnitTest, SystemdAcceptsIt) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit names the program where a user installs it; the check needs a
  // program that is there, so a copy names the built one.
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-unit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string unit = UnitText();
  const size_t start = unit.find("\nExecStart=");
  ASSERT_NE(start, std::string::npos);
  const size_t end = unit.find('\n', start + 1);
  unit.replace(start, end - start, "\nExecStart=" + TarnwickBinary());
  WriteFile(dir / "tarnwick.service", unit);
  const std::string out = (dir / "out").string();
  const int code = RunShell("systemd-analyze verify --man=no " + (dir / "tarnwick.service").string() +
                            " >" + out + " 2>&1");
  const std::string said = ReadFile(out);
  fs::remove_all(dir);
  EXPECT_EQ(code, 0) << said;
  EXPECT_EQ(said, "") << "systemd complains";
}

std::string SystemUnitText() {
  return ReadFile(fs::path(OMBREL_SOURCE_DIR) / "packaging" / "ombrel-filter.service");
}

TEST(SystemUnitTest, RunsTheServiceConfined) {
  const std::string unit = SystemUnitText();
  ASSERT_FALSE(unit.empty()) << "packaging/ombrel-filter.service is missing";
  for (const char* line :
       {"\nUser=ombrel\n", "\nExecStart=/usr/lib/ombrel/tarnwick --system\n",
        "\nExecReload=/bin/kill -HUP $MAINPID\n", "\nKillSignal=SIGTERM\n",
        "\nStateDirectory=ombrel\n", "\nStateDirectoryMode=0700\n",
        "\nConfigurationDirectory=ombrel\n", "\nProtectSystem=strict\n", "\nProtectHome=yes\n",
        "\nNoNewPrivileges=yes\n", "\nPrivateTmp=yes\n", "\nCapabilityBoundingSet=\n",
        "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
        "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "the unit lacks" << line;
  }
  // A port that is taken or a configuration that can't be read is no failure
  // to retry.
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(kExitPortInUse) + " " +
                      std::to_string(kExitConfigurationUnreadable) + "\n"),
            std::string::npos);
}

TEST(SystemUnitTest, SystemdAcceptsIt) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit names the installed program; the check needs one that is
  // there, so a copy names the built one.
  const fs::path dir =
      fs::temp_directory_path() / ("ombrel-system-unit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string unit = SystemUnitText();
  const std::string exec = "\nExecStart=/usr/lib/ombrel/tarnwick ";
  const size_t start = unit.find(exec);
  ASSERT_NE(start, std::string::npos);
  unit.replace(start, exec.size(), "\nExecStart=" + TarnwickBinary() + " ");
  WriteFile(dir / "ombrel-filter.service", unit);
  const std::string out = (dir / "out").string();
  const int code = RunShell("systemd-analyze verify --man=no " +
                            (dir / "ombrel-filter.service").string() + " >" + out + " 2>&1");
  const std::string said = ReadFile(out);
  fs::remove_all(dir);
  EXPECT_EQ(code, 0) << said;
  EXPECT_EQ(said, "") << "systemd complains";
}

// The rules of the protected accounts: loaded before the network comes up,
// after nftables.service (whose configuration flushes every table), kept
// when the filter service stops, and only when there is a rules file.
TEST(ProtectUnitTest, LoadsTheRulesBeforeTheNetwork) {
  const std::string unit =
      ReadFile(fs::path(OMBREL_SOURCE_DIR) / "packaging" / "ombrel-protect.service");
  ASSERT_FALSE(unit.empty()) << "packaging/ombrel-protect.service is missing";
  for (const char* line :
       {"\nType=oneshot\n", "\nRemainAfterExit=yes\n", "\nDefaultDependencies=no\n",
        "\nWants=network-pre.target\n", "\nBefore=network-pre.target shutdown.target\n",
        "\nAfter=nftables.service\n", "\nPartOf=nftables.service\n",
        "\nConditionPathExists=/etc/ombrel/protect.nft\n",
        "\nExecStart=/usr/sbin/nft -f /etc/ombrel/protect.nft\n",
        "\nWantedBy=sysinit.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "the unit lacks" << line;
  }
  // No stop that takes the rules away, and nothing that ties it to the
  // filter service.
  for (const char* absent : {"\nExecStop", "\nRequires=", "\nBindsTo=", "\nWants=ombrel"}) {
    EXPECT_EQ(unit.find(absent), std::string::npos) << "the unit has " << absent;
  }
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const fs::path dir =
      fs::temp_directory_path() / ("ombrel-protect-unit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  WriteFile(dir / "ombrel-protect.service", unit);
  const std::string out = (dir / "out").string();
  const int code = RunShell("systemd-analyze verify --man=no " +
                            (dir / "ombrel-protect.service").string() + " >" + out + " 2>&1");
  const std::string said = ReadFile(out);
  fs::remove_all(dir);
  EXPECT_EQ(code, 0) << said;
  EXPECT_EQ(said, "") << "systemd complains";
}

}  // namespace
