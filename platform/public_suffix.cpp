#include "platform/public_suffix.h"

#include <libpsl.h>

namespace platform {

namespace {

const psl_ctx_t* SuffixList() {
  // psl_latest falls back to the built-in list when the system's file is
  // missing or older; both live as long as the process.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// Dotted decimal: four non-empty parts of digits, as canonical IPv4 keys
// are written.
bool IsDottedIpv4(const std::string& host) {
  int dots = 0;
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      if (previous == '.') return false;
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return dots == 3 && previous != '.';
}

}  // namespace

bool IsPublicSuffix(const std::string& hostKey) {
  // The list holds lower-case names without a final dot; a caller's key
  // written otherwise must not turn "GitHub.io" into a site of its own.
  std::string host = hostKey;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.find(':') != std::string::npos || IsDottedIpv4(host)) return false;
  if (host.find('.') == std::string::npos) return true;
  // The C interface would read such a name only up to the NUL: it names
  // no site, and counts as a suffix.
  if (host.find('\0') != std::string::npos) return true;
  const psl_ctx_t* list = SuffixList();
  // Without a list nothing can be told apart: every name counts as a
  // suffix, so that nothing is opened wider than it should be.
  if (list == nullptr) return true;
  // PSL_TYPE_ANY: the private section counts too, since a name there
  // ("github.io") is shared by unrelated owners just the same. The implicit
  // rule "*" stays on: any unlisted top-level label is a suffix.
  return psl_is_public_suffix2(list, host.c_str(), PSL_TYPE_ANY) != 0;
}

}  // namespace platform
