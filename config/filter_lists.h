// The filter data a request decides on: six loaded lists, the temporary white
// hosts, the two redirect targets, the GIF, the script and the
// allow_visit_danger value. Copying it costs a few reference counts whatever
// the lists hold, so every request can take its own snapshot under the
// configuration lock and match without any lock.
#pragma once

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "config/filter_list.h"

// An immutable text shared between copies; assigning replaces it.
class CSharedText {
 public:
  CSharedText() = default;
  CSharedText(std::string text)  // NOLINT: implicit, reads like the string it holds
      : m_text(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  CSharedText(const char* text) : CSharedText(std::string(text)) {}  // NOLINT

  const std::string& str() const { return m_text ? *m_text : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }

  friend bool operator==(const CSharedText& a, const std::string& b) { return a.str() == b; }
  bool SharesDataWith(const CSharedText& other) const { return m_text == other.m_text; }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> m_text;
};

inline constexpr int kDefaultMaxConnections = 512;

// [Log] Decisions: which decisions the decision log keeps.
enum EDecisionLogMode {
  EDLM_OFF,      // none
  EDLM_REFUSED,  // what the filter answered itself: refused requests and tunnels
  EDLM_ALL,      // those and every request and tunnel it let through
};

struct CFilterLists {
  CFilterList m_setWhiteHost;
  CFilterList m_setBlackHost;
  CFilterList m_setBlackUrl;
  CFilterList m_setDangerHost;
  CFilterList m_setDangerUrl;
  CFilterList m_setDangerImgUrl;
  CSharedText m_strRedirectUrl;
  CSharedText m_strDangerRedirectUrl;
  CSharedText m_strDangerGif;  // bytes of the GIF sent instead of a danger image
  CSharedText m_strInjectJs;   // text put before a page's closing html tag
  CSharedText m_strAllowVisitDanger;
  // Hosts white-listed for this run by the product's programs, stored as
  // given (not lowered).
  CFilterList m_setTmpWhiteHost;
  // Hosts the danger page's "visit anyway" link let past the danger lists
  // for this run (canonical keys): unlike m_setTmpWhiteHost they still meet
  // the black lists. Emptied with m_setTmpWhiteHost.
  CFilterList m_setTmpDangerHost;
  // Section Https, read only (never written by the program): the desktop
  // registration names https too, and refused https:// hosts get their page
  // over TLS under the installation's CA rather than a 403.
  bool m_bHttpsEnabled = false;
  bool m_bHttpsIntercept = false;
  // Section Limits, read only: the most clients served at once; beyond it a
  // client gets 503, so that a flood of slow ones can't take every thread.
  int m_nMaxConnections = kDefaultMaxConnections;
  // Section Log, read only: which decisions are written to the decision log
  // (off in the per-user mode and refused in the system mode when the key is
  // missing).
  EDecisionLogMode m_eDecisionLog = EDLM_OFF;

  // The system service (tarnwick --system) only. Section Protect, read
  // only: the accounts whose requests are filtered (resolved to uids at each
  // load, sorted; every other account is relayed unfiltered) and the ports
  // their CONNECT may reach. m_nServiceUid is the service's own account,
  // which with root may loosen the filter.
  bool m_bSystemMode = false;
  std::vector<uint32_t> m_vecProtectedUids;
  std::vector<uint16_t> m_vecConnectPorts{443};
  uint32_t m_nServiceUid = 0;

  // True when every member shares its data with `other`'s: nothing changed
  // between the two copies.
  bool SharesDataWith(const CFilterLists& other) const {
    return m_setWhiteHost.SharesDataWith(other.m_setWhiteHost) &&
           m_setBlackHost.SharesDataWith(other.m_setBlackHost) &&
           m_setBlackUrl.SharesDataWith(other.m_setBlackUrl) &&
           m_setDangerHost.SharesDataWith(other.m_setDangerHost) &&
           m_setDangerUrl.SharesDataWith(other.m_setDangerUrl) &&
           m_setDangerImgUrl.SharesDataWith(other.m_setDangerImgUrl) &&
           m_strRedirectUrl.SharesDataWith(other.m_strRedirectUrl) &&
           m_strDangerRedirectUrl.SharesDataWith(other.m_strDangerRedirectUrl) &&
           m_strDangerGif.SharesDataWith(other.m_strDangerGif) &&
           m_strInjectJs.SharesDataWith(other.m_strInjectJs) &&
           m_strAllowVisitDanger.SharesDataWith(other.m_strAllowVisitDanger) &&
           m_setTmpWhiteHost.SharesDataWith(other.m_setTmpWhiteHost) &&
           m_setTmpDangerHost.SharesDataWith(other.m_setTmpDangerHost) &&
           m_bHttpsEnabled == other.m_bHttpsEnabled &&
           m_bHttpsIntercept == other.m_bHttpsIntercept &&
           m_nMaxConnections == other.m_nMaxConnections &&
           m_eDecisionLog == other.m_eDecisionLog &&
           m_bSystemMode == other.m_bSystemMode &&
           m_vecProtectedUids == other.m_vecProtectedUids &&
           m_vecConnectPorts == other.m_vecConnectPorts && m_nServiceUid == other.m_nServiceUid;
  }
};

// Reads a text file: UTF-8 with the byte-order mark EF BB BF is converted to
// the ANSI code page, anything else is taken as it stands. Returns 0, with
// `text` unchanged, when the file can't be read or has fewer than 3 bytes.
int ReadTextFile(const std::string& path, std::string* text);
