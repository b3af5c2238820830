// The filtering proxy's request pipeline on 127.0.0.1 with the configuration
// of the ini file named on the command line (none: empty lists). Prints the
// port, then serves until stdin closes. Used by the load scripts.
//   proxy_bench [INI] [--protect UID,UID...]
// --protect serves as the system service does: the accounts named are
// filtered, every other one is relayed unfiltered, and every new connection
// costs the lookup of its account.
#include <algorithm>
#include <cstdint>
#include <string>

#include "bench/bench_server.h"
#include "config/proxy_config.h"
#include "proxy/proxy_http_serv.h"
#include "support/file_util.h"
#include "support/string_util.h"

int main(int argc, char** argv) {
  CProxyConfig* config = CProxyConfig::GetInstance();
  g_pConfig = config;
  std::string protect;
  bool system = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--protect" && i + 1 < argc) {
      system = true;
      protect = argv[++i];
    } else {
      config->m_strIniFile = arg;
      config->m_strWorkIniFile = GetTempFilePath("om_");
      config->Load();
    }
  }
  if (system) {
    CLockRerav guard(config->m_lock);
    CFilterLists& lists = config->m_lists;
    lists.m_bSystemMode = true;
    size_t start = 0;
    while (start < protect.size()) {
      const size_t comma = std::min(protect.find(',', start), protect.size());
      lists.m_vecProtectedUids.push_back(
          static_cast<uint32_t>(StringToInt(protect.substr(start, comma - start))));
      start = comma + 1;
    }
    std::sort(lists.m_vecProtectedUids.begin(), lists.m_vecProtectedUids.end());
  }
  CProxyHttpServ server;
  return ServeUntilStdinCloses(server);
}
