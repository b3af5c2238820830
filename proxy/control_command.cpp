/*
 * Recognises control pseudo-host names and builds them from a command word. FindControlHost first
 * checks the prefix and suffix, then looks up the word between them in the table, in table order.
 * A host of the right shape with an unknown word therefore still counts as a control form but
 * names no command.
 */
#include "proxy/control_command.h"

namespace {

constexpr uint32_t kControlAnswerMs = 10000;
// The answer to update comes once the lists are read again: a million
// entries on a busy machine can take far longer than the other commands.
constexpr uint32_t kUpdateAnswerMs = 120000;

// sizeof counts the terminating NUL, hence the minus one; both sizes are the visible characters
// only.
constexpr size_t kPrefixSize = sizeof(kControlHostPrefix) - 1;
constexpr size_t kSuffixSize = sizeof(kControlHostSuffix) - 1;

}  // namespace

const CControlCommand kControlCommands[8] = {
    {ECC_UPDATE, "update", true, kUpdateAnswerMs},
    {ECC_QUIT, "quit", false, kControlAnswerMs},
    {ECC_PAUSE, "pause", true, kControlAnswerMs},
    {ECC_RESUME, "resume", false, kControlAnswerMs},
    {ECC_PING, "ping", false, kControlAnswerMs},
    {ECC_SET_ALLOW_VISIT_DANGER, "set_allow_visit_danger", true, kControlAnswerMs},
    {ECC_SET_NOT_ALLOW_VISIT_DANGER, "set_not_allow_visit_danger", false, kControlAnswerMs},
    {ECC_TMP_WHITE, "tmp_white", true, kControlAnswerMs},
};

const CControlCommand* FindControlWord(const std::string& word) {
  for (const CControlCommand& command : kControlCommands) {
    // The comparison is exact and case-sensitive, so an upper-case word names no command.
    if (word == command.m_pszWord) return &command;
  }
  return nullptr;
}

bool IsControlHostForm(const std::string& hostKey) {
  // The length test runs first so both compares stay inside the string; prefix plus suffix with
  // nothing between still passes.
  return hostKey.size() >= kPrefixSize + kSuffixSize &&
         hostKey.compare(0, kPrefixSize, kControlHostPrefix) == 0 &&
         hostKey.compare(hostKey.size() - kSuffixSize, kSuffixSize, kControlHostSuffix) == 0;
}

const CControlCommand* FindControlHost(const std::string& hostKey) {
  if (!IsControlHostForm(hostKey)) return nullptr;
  return FindControlWord(hostKey.substr(kPrefixSize, hostKey.size() - kPrefixSize - kSuffixSize));
}

std::string ControlHostName(const std::string& word) {
  return kControlHostPrefix + word + kControlHostSuffix;
}
