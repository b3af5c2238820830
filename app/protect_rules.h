// The netfilter rules that make the filter service the only way to the web
// for the protected accounts: one nftables table of our own, "inet ombrel",
// that refuses the connections those accounts' own sockets open to the web
// (meta skuid: the account that owns the sending socket), so that only the
// service, run by another account, reaches the web for them. Nothing outside
// the table is touched. The rules are kept in a file that `nft -f` loads
// (ombrel-protect.service at boot) and are read back through the `nft`
// program of the nftables package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The family and name of the table, as nft takes them.
inline constexpr char kProtectTableFamily[] = "inet";
inline constexpr char kProtectTableName[] = "ombrel";

// The ports refused to a protected account's TCP, and its UDP port (QUIC).
inline constexpr uint16_t kWebTcpPorts[] = {80, 443, 8080, 8443};
inline constexpr uint16_t kWebUdpPort = 443;

// The text of the rules file for the accounts with the uids `uids` (sorted,
// each once, not empty), as `nft -f` reads it: it replaces a table of ours
// that is loaded already in one transaction, so loading it again (at boot,
// after an edit) never doubles a rule. Every packet of those accounts' sockets
// to a refused port, over IPv4 and IPv6 and to any address, loopback
// included, is refused at once (a TCP reset, an ICMP error for UDP) rather
// than dropped, so that programs fail fast instead of waiting for a time-out.
// With `strict`, every other packet of theirs is refused too, except to the
// loopback interface (where the service listens) and to port 53 (DNS).
std::string ProtectRuleset(const std::vector<uint32_t>& uids, bool strict);

// Loads the rules file `file` into the current network namespace through the
// nft program `nft`. False, with nft's own words in *error, when it could not
// be run or refused the file; the ruleset is then as it was (nft loads a file
// in one transaction).
bool LoadProtectRules(const std::string& nft, const std::string& file, std::string* error);

// Deletes our table from the current network namespace, when it is there.
// False, with the reason in *error, when nft could not be run or could not
// delete it.
bool RemoveProtectRules(const std::string& nft, std::string* error);

// True when our table is loaded in the current network namespace (nft asked;
// false also when nft could not be run).
bool ProtectRulesLoaded(const std::string& nft);
