#include "proxy/authority.h"

#include "config/host_key.h"
#include "platform/net.h"
#include "support/string_util.h"

bool SplitAuthority(const std::string& text, std::string* host, std::string* portText,
                    bool* hasPort) {
  host->clear();
  portText->clear();
  *hasPort = false;
  size_t hostEnd = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    const std::string inside = text.substr(1, close - 1);
    platform::IpAddress address;
    // Only an IPv6 address belongs in brackets; a zone ("%eth0") names an
    // interface of this machine, never a server of the web.
    if (inside.find(':') == std::string::npos || !platform::ParseIpAddress(inside, &address)) {
      return false;
    }
    *host = inside;
    hostEnd = close + 1;
    if (hostEnd < text.size() && text[hostEnd] != ':') return false;
  } else {
    hostEnd = text.find(':');
    // A second colon: an IPv6 address without its brackets.
    if (hostEnd != std::string::npos && text.find(':', hostEnd + 1) != std::string::npos) {
      return false;
    }
    *host = text.substr(0, hostEnd);
    if (host->find_first_of("[]") != std::string::npos) return false;
  }
  if (hostEnd < text.size()) {
    *hasPort = true;
    *portText = text.substr(hostEnd + 1);
  }
  return true;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + UIntToString(port);
}

void SplitHostValue(const std::string& hostValue, std::string* hostKey, uint16_t* port,
                    uint16_t defaultPort) {
  std::string host, portText;
  bool hasPort = false;
  if (!SplitAuthority(hostValue, &host, &portText, &hasPort)) {
    // Names no server: keyed by the text before the first ":", port 0.
    *hostKey = CanonicalHostKey(hostValue.substr(0, hostValue.find(':')), EHT_UTF8);
    *port = 0;
    return;
  }
  const int portNumber = hasPort ? StringToInt(portText) : defaultPort;
  // A port outside 1..65535 names no server: port 0 makes the connect fail,
  // where cutting it to 16 bits would reach some other port.
  *port = portNumber >= 1 && portNumber <= 65535 ? static_cast<uint16_t>(portNumber) : 0;
  // An IPv6 address comes out lower-cased, as any ASCII host does.
  *hostKey = CanonicalHostKey(host, EHT_UTF8);
}
