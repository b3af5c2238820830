// The filter lookups as plain scans over an ordered set, entry by entry: the
// answers CFilterList must give, and the cost it is measured against.
#pragma once

#include <set>
#include <string>

namespace filter_scans {

// True when some entry occurs anywhere in `text`.
inline bool ScanSubstring(const std::set<std::string>& list, const std::string& text) {
  for (const std::string& entry : list) {
    if (text.find(entry) != std::string::npos) return true;
  }
  return false;
}

// True when some entry equals `host` or `host` ends with "." + entry.
inline bool ScanDomain(const std::set<std::string>& list, const std::string& host) {
  for (const std::string& entry : list) {
    if (entry.size() > host.size()) continue;
    if (host.compare(host.size() - entry.size(), entry.size(), entry) != 0) continue;
    if (entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace filter_scans
