/*
 * Builds the text of the rules file and drives the nft program to load it, delete the table or ask
 * whether it is loaded. All three go through RunNft, which puts "nft" in front of the arguments,
 * waits at most kNftMs, and counts only an exit status of 0 as success. On failure the reason is
 * nft's standard error, else its standard output, else the exit status. RemoveProtectRules first
 * asks through ProtectRulesLoaded, so it deletes only a table that nft lists.
 */
#include "app/protect_rules.h"

#include "platform/process.h"
#include "support/string_util.h"

namespace {

// nft talks to the kernel over netlink; a few seconds is already a stuck one.
constexpr uint32_t kNftMs = 20000;

// Separates with ", ", as an nft set between braces takes it: {1001, 1002} gives "1001, 1002"; an
// empty list gives "".
std::string JoinNumbers(const std::vector<uint32_t>& numbers) {
  std::string text;
  for (uint32_t number : numbers) {
    text += (text.empty() ? "" : ", ") + std::to_string(number);
  }
  return text;
}

// nft's own last words, or how it ended when it said nothing.
std::string NftReason(bool ended, const platform::ProgramRun& run) {
  if (!ended) return "nft could not be run or did not end in time";
  std::string said(TrimBlanks(run.err));
  if (said.empty()) said = std::string(TrimBlanks(run.out));
  return said.empty() ? "nft failed with exit status " + std::to_string(run.exitCode) : said;
}

bool RunNft(const std::string& nft, std::vector<std::string> args, platform::ProgramRun* run,
            std::string* error) {
  // The program sees "nft" as its own name in args[0]; the callers pass only nft's arguments.
  args.insert(args.begin(), "nft");
  const bool ended = platform::RunProgram(nft, std::move(args), kNftMs, run);
  // A run that ended with a nonzero status is a failure too, with nft's words as the reason.
  if (ended && run->exitCode == 0) return true;
  if (error != nullptr) *error = NftReason(ended, *run);
  return false;
}

}  // namespace

std::string ProtectRuleset(const std::vector<uint32_t>& uids, bool strict) {
  // Widened from uint16_t so that JoinNumbers serves both the ports and the uids.
  std::vector<uint32_t> tcpPorts(std::begin(kWebTcpPorts), std::end(kWebTcpPorts));
  const std::string table = std::string(kProtectTableFamily) + " " + kProtectTableName;
  // The empty "table" line comes before "delete table" so that the delete finds a table even when
  // none is loaded yet; without it the first load of the file would fail.
  std::string text =
      "#!/usr/sbin/nft -f\n"
      "# Written by `tarnwick --protect` from [Protect] of /etc/ombrel/tarnwick.ini\n"
      "# and loaded at boot by ombrel-protect.service. The accounts below reach the\n"
      "# web only through the filter service on 127.0.0.1 and ::1: what their own\n"
      "# programs send to the web is refused. The last `tarnwick --unprotect`\n"
      "# removes this file and the table.\n"
      "\n"
      "# Replaces a loaded table of ours in the same transaction.\n"
      "table " + table + "\n"
      "delete table " + table + "\n"
      "\n"
      "table " + table + " {\n"
      "\tchain output {\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tmeta skuid { " + JoinNumbers(uids) + " } jump protected\n"
      "\t}\n"
      "\n"
      "\tchain protected {\n"
      "\t\ttcp dport { " + JoinNumbers(tcpPorts) + " } reject with tcp reset\n"
      "\t\tudp dport " + std::to_string(kWebUdpPort) + " reject\n";
  // Appended after the port rules, and nft takes the first verdict, so the web's ports stay
  // refused even on loopback; the "lo" accept must come before the final rejects.
  if (strict) {
    text +=
        "\t\t# [Protect] Strict=1: nothing but the service (on loopback) and DNS.\n"
        "\t\toifname \"lo\" accept\n"
        "\t\tmeta l4proto { tcp, udp } th dport 53 accept\n"
        "\t\tmeta l4proto tcp reject with tcp reset\n"
        "\t\treject with icmpx type admin-prohibited\n";
  }
  text +=
      "\t}\n"
      "}\n";
  return text;
}

bool LoadProtectRules(const std::string& nft, const std::string& file, std::string* error) {
  platform::ProgramRun run;
  return RunNft(nft, {"-f", file}, &run, error);
}

bool RemoveProtectRules(const std::string& nft, std::string* error) {
  // A table that is not there counts as removed, since deleting an absent table makes nft fail.
  if (!ProtectRulesLoaded(nft)) return true;
  platform::ProgramRun run;
  return RunNft(nft, {"delete", "table", kProtectTableFamily, kProtectTableName}, &run, error);
}

bool ProtectRulesLoaded(const std::string& nft) {
  platform::ProgramRun run;
  // No reason is wanted here: any failure of nft reads as "not loaded".
  return RunNft(nft, {"list", "table", kProtectTableFamily, kProtectTableName}, &run, nullptr);
}
