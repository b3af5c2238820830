// The control commands of the product's programs: a request for the
// pseudo-host prefix + word + suffix ("ombrel-ctl-ping.invalid") asks the
// running proxy to do something. The one table below is what the proxy
// dispatches on and what `tarnwick --control` offers and sends.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kControlHostPrefix[] = "ombrel-ctl-";
inline constexpr char kControlHostSuffix[] = ".invalid";

enum EControlCommand {
  ECC_UPDATE,                      // read the configuration and the lists again
  ECC_QUIT,                        // the page with the link that ends the proxy
  ECC_PAUSE,                       // let everything through until resume
  ECC_RESUME,                      // filter again
  ECC_PING,                        // answers "ping"
  ECC_SET_ALLOW_VISIT_DANGER,      // the danger page may let a danger site through
  ECC_SET_NOT_ALLOW_VISIT_DANGER,  // it may not; forgets what it let through
  ECC_TMP_WHITE,                   // lets the host of the URL after "?" through
};

struct CControlCommand {
  EControlCommand m_eCommand;
  const char* m_pszWord;
  // Carried out only for the product's own programs (tmp_white: unless it
  // is the danger page's link, which its URL tells).
  bool m_bLoosens;
  // How long `tarnwick --control` waits for the answer.
  uint32_t m_nAnswerMs;
};

// The commands in the order a host is matched against them.
extern const CControlCommand kControlCommands[8];

// The command whose word is `word`; null for none.
const CControlCommand* FindControlWord(const std::string& word);

// The command that canonical host key `hostKey` names (prefix + word +
// suffix exactly); null for any other host.
const CControlCommand* FindControlHost(const std::string& hostKey);

// True when `hostKey` has the form of a control name (prefix ... suffix),
// whether or not its word is a command: such names are answered by the
// proxy alone, never forwarded or tunnelled.
bool IsControlHostForm(const std::string& hostKey);

// The full name of control command `word`: prefix + word + suffix.
std::string ControlHostName(const std::string& word);
