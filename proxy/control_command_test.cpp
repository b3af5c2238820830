#include "proxy/control_command.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only the exact control names are commands; a name that merely contains
// or starts like one is an ordinary host that goes through the lists.
TEST(ControlCommandTest, ExactNamesOnly) {
  const struct {
    std::string host;
    const char* word;  // null: no command
    bool form;         // answered by the proxy alone, never forwarded
  } cases[] = {
      {"ombrel-ctl-ping.invalid", "ping", true},
      {"ombrel-ctl-tmp_white.invalid", "tmp_white", true},
      {"ombrel-ctl-update.invalid", "update", true},
      {"ombrel-ctl-nothing.invalid", nullptr, true},
      {"ombrel-ctl-.invalid", nullptr, true},
      {"ombrel-ctl-ping.invalid.example.com", nullptr, false},
      {"www.ombrel-ctl-ping.invalid", nullptr, false},
      {"ombrel-ctl-ping", nullptr, false},
      {"ombrel-ctl-PING.invalid", nullptr, true},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    const CControlCommand* command = FindControlHost(c.host);
    EXPECT_STREQ(command != nullptr ? command->m_pszWord : nullptr, c.word) << c.host;
    EXPECT_EQ(IsControlHostForm(c.host), c.form) << c.host;
  }
}

// Every word of the table is reached by its name, by the proxy and the
// command line alike; only the commands that loosen the filter are marked.
TEST(ControlCommandTest, EveryWordRoundTrips) {
  for (const CControlCommand& command : kControlCommands) {
    EXPECT_EQ(FindControlWord(command.m_pszWord), &command) << command.m_pszWord;
    EXPECT_EQ(FindControlHost(ControlHostName(command.m_pszWord)), &command)
        << command.m_pszWord;
  }
  EXPECT_EQ(FindControlWord("nothing"), nullptr);
  for (const char* word : {"update", "pause", "set_allow_visit_danger", "tmp_white"}) {
    EXPECT_TRUE(FindControlWord(word)->m_bLoosens) << word;
  }
  for (const char* word : {"quit", "resume", "ping", "set_not_allow_visit_danger"}) {
    EXPECT_FALSE(FindControlWord(word)->m_bLoosens) << word;
  }
}

}  // namespace
