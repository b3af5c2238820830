// Internationalised host names: the IDNA A-label ("xn--...") form that
// browsers send and name servers know, through libidn2.
#pragma once

#include <string>

namespace platform {

// Converts a host name written in UTF-8 (labels separated by ".") to its
// A-label form, lower-cased (UTS #46 non-transitional mapping, as browsers
// do). False, `aLabel` unchanged, when the name is not valid UTF-8 or not a
// valid internationalised name.
bool HostToALabel(const std::string& utf8Host, std::string* aLabel);

}  // namespace platform
