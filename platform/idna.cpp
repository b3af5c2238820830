#include "platform/idna.h"

#include <idn2.h>

#include <cstdlib>

namespace platform {

bool HostToALabel(const std::string& utf8Host, std::string* aLabel) {
  // A NUL inside would cut the name short for the C interface.
  if (utf8Host.empty() || utf8Host.find('\0') != std::string::npos) return false;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(utf8Host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return false;
  }
  aLabel->assign(out);
  idn2_free(out);
  return true;
}

}  // namespace platform
