// The machine-wide browser and desktop settings that `tarnwick --protect`
// locks so that the protected accounts reach the web only through the filter
// service on 127.0.0.1:<port>: the texts of the files, made from what the
// files held before and given back again. Nothing here reads or writes a
// file; every function is a pure transform of bytes (UTF-8, LF line ends in
// what is made) and never throws on what an administrator may have written.
//
// The files, as Debian 12's programs read them:
//  - GNOME: the dconf system database "local" (/etc/dconf/db/local.d/50-ombrel
//    and local.d/locks/50-ombrel, compiled by `dconf update`), named in
//    /etc/dconf/profile/user;
//  - KDE: /etc/xdg/kioslaverc, in a group marked immutable ("[$i]") that the
//    user's own kioslaverc cannot override;
//  - Firefox: /etc/firefox/policies/policies.json (Firefox ESR reads the
//    installation's distribution/policies.json only when that one is
//    missing);
//  - Chromium: a policy file of its own, /etc/chromium/policies/managed/
//    ombrel.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// GNOME's org.gnome.system.proxy in dconf's paths, as a keyfile of the system
// database: mode 'manual', no hosts ignored, no autoconfig URL, the same
// proxy for every protocol; http (enabled) and https at 127.0.0.1:<port>,
// ftp and socks empty. A comment on top names the program that writes and
// removes it.
std::string DconfProxyKeyfile(uint16_t port);

// The locks file for that keyfile: the path of every key it sets (such as
// "/system/proxy/mode"), one a line, after a comment line.
std::string DconfProxyLocks();

// The dconf profile /etc/dconf/profile/user naming the system database
// "local". `text` is the file's content, std::nullopt when there is none:
// then "user-db:user\nsystem-db:local\n" (without a profile dconf reads the
// user database alone, and that must stay first). A profile that already has
// a line "system-db:local" (blanks, tabs and CRs around it ignored, as dconf
// does) comes back unchanged. Otherwise the line goes at the end, a missing
// final line end added first; it ends in CR LF when the file's first line
// does, in LF otherwise.
std::string DconfProfileWithLocal(const std::optional<std::string>& text);

// The reverse, for a profile that may have changed since: the last line that
// reads "system-db:local" (compared as above) is taken out with its line end;
// every other byte stays. DconfProfileWithoutLocal(DconfProfileWithLocal(t))
// is t for every t that holds no such line and is empty or ends in LF. A
// profile made from no file comes back as "user-db:user\n"; whether to
// remove the file then is the caller's choice.
std::string DconfProfileWithoutLocal(const std::string& text);

// A kioslaverc with our locked group:
//   [Proxy Settings][$i]
//   ProxyType=1
//   httpProxy=http://127.0.0.1 <port>
//   httpsProxy=http://127.0.0.1 <port>
//   ftpProxy=
//   socksProxy=
//   NoProxyFor=
//   Proxy Config Script=
// `text` std::nullopt (no file): a comment line and the group. Otherwise every
// group named "Proxy Settings" is taken out and ours appended at the end (a
// missing final LF added first); every other line stays byte for byte, CRs
// included.
//
// The grammar read: lines end at LF and are trimmed of blanks, tabs and CRs
// at both ends; a line that then starts with "[" starts a group. It is a
// "Proxy Settings" group when the line is "[Proxy Settings]" followed by
// nothing but flags "[$<letters>]" (such as "[$i]"); "[Proxy Settings][Other]"
// is a subgroup to KDE and stays, as does "[proxy settings]". A group runs
// from its header up to the next group's header or the end of the text;
// lines before the first header belong to no group.
std::string KioslavercWithLockedProxy(const std::optional<std::string>& text, uint16_t port);

// The reverse, for a kioslaverc that may have changed since: our group is the
// last "Proxy Settings" group of `current` when its trimmed header is
// "[Proxy Settings][$i]"; it is taken out, and the "Proxy Settings" groups of
// `original` (the file before the first protect, std::nullopt when there was
// none) go back at the end, in their order and bytes. With no original, our
// comment line is taken out too. When the last "Proxy Settings" group is not
// ours (someone has put their own after it, or removed ours), `current`
// comes back unchanged: the proxy settings are no longer ours to give back.
//
// For a file left as KioslavercWithLockedProxy made it,
// KioslavercWithoutLockedProxy(KioslavercWithLockedProxy(o, p), o) is the
// empty text when o is std::nullopt, and o byte for byte when o's "Proxy
// Settings" groups are the last groups of o, or when o has none and is empty
// or ends in LF. Otherwise o's groups come back at the end instead of where
// they were, or an LF is left where o had no final one.
std::string KioslavercWithoutLockedProxy(const std::string& current,
                                         const std::optional<std::string>& original);

// A new content for a browser policy file, or why none could be made.
struct CPolicyText {
  bool m_bOk = false;
  // The file's new content when m_bOk: JSON printed with a 2-space indent
  // and a final LF; empty otherwise.
  std::string m_strText;
  // Why not, one clause, when !m_bOk (such as "not valid JSON: <what the
  // parser saw>" or "\"policies\" is not an object"); empty otherwise.
  std::string m_strError;
};

// Firefox's policies.json with our proxy locked and our CA installed.
// `existing` is the file's content (UTF-8, one BOM allowed and dropped),
// std::nullopt when there is none (taken as {"policies":{}}). Sets
// policies.Proxy, replacing whatever Proxy the file had, to
//   {"Mode":"manual","Locked":true,"HTTPProxy":"127.0.0.1:<port>",
//    "SSLProxy":"127.0.0.1:<port>","UseHTTPProxyForAllProtocols":true,
//    "Passthrough":"","AutoConfigURL":"","SOCKSProxy":""}
// and appends `caPath` to policies.Certificates.Install (made when missing)
// unless it is there already. Every other key keeps its value and place; a
// key the file has twice keeps its last value. Applying it to its own output
// changes nothing.
//
// Errors: the text is not valid JSON (bytes that are not UTF-8 included) or
// nests more than 64 arrays and objects deep; the top level is not an
// object; "policies" or policies.Certificates is there but not an object;
// Certificates.Install is there but not an array.
CPolicyText FirefoxPoliciesWithProxy(const std::optional<std::string>& existing, uint16_t port,
                                     const std::string& caPath);

// The reverse, for a policies.json that may have changed since. `original` is
// the file before the first protect (std::nullopt when there was none).
// policies.Proxy is set back to original's when it had one, else removed.
// Every `caPath` is taken out of Certificates.Install unless original's
// Install held it already (then protect added nothing, and the entries stay);
// then Install goes when it is empty and original had none, Certificates when
// it is empty and original had none, and "policies" when it is empty and
// original had none. Everything else, such as a policy added since, stays.
// For a file left as FirefoxPoliciesWithProxy made it, the result holds the
// same JSON as original, in its order (printed as above). Errors: those of
// FirefoxPoliciesWithProxy, for `current`, or for `original` after "the
// original file: ".
CPolicyText FirefoxPoliciesWithoutProxy(const std::string& current,
                                        const std::optional<std::string>& original,
                                        const std::string& caPath);

// Chromium's managed policy file of our own:
//   {"ProxySettings":{"ProxyMode":"fixed_servers","ProxyServer":"127.0.0.1:<port>",
//                     "ProxyBypassList":""},
//    "CACertificates":["<caDerBase64>"]}
// printed as the Firefox file. CACertificates holds base64 DER certificates
// that Chromium trusts as roots.
std::string ChromiumPolicy(uint16_t port, const std::string& caDerBase64);
