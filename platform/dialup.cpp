/*
 * Lists the ppp interfaces that are up by walking the system's interface list and asking a
 * datagram socket for each one's flags.
 */
#include "platform/dialup.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ansi.h"

namespace platform {

std::vector<std::string> ActiveDialUpInterfaces() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return names;
  // Any socket serves as the handle for SIOCGIFFLAGS; when none opens, the loop never runs and the
  // list comes back empty.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<std::pair<unsigned, std::string>> found;
  for (struct if_nameindex* entry = list; fd >= 0 && entry->if_index != 0; ++entry) {
    if (std::strncmp(entry->if_name, "ppp", 3) != 0) continue;
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) continue;
    if ((request.ifr_flags & IFF_UP) == 0) continue;
    found.emplace_back(entry->if_index, entry->if_name);
  }
  if (fd >= 0) close(fd);
  if_freenameindex(list);
  // Pairs sort by index first, so (7,"ppp1") comes before (9,"ppp0") and the names follow
  // interface-index order.
  std::sort(found.begin(), found.end());
  for (auto& [index, name] : found) names.push_back(Utf8ToAnsiString(name));
  return names;
}

}  // namespace platform
