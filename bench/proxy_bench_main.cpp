// The filtering proxy's request pipeline on 127.0.0.1 with the configuration
// of the ini file named on the command line (none: empty lists). Prints the
// port, then serves until stdin closes. Used by the load scripts.
#include <cstdio>
#include <iostream>
#include <string>

#include "config/proxy_config.h"
#include "proxy/proxy_http_serv.h"
#include "support/file_util.h"

int main(int argc, char** argv) {
  CProxyConfig* config = CProxyConfig::GetInstance();
  g_pConfig = config;
  if (argc > 1) {
    config->m_strIniFile = argv[1];
    config->m_strWorkIniFile = GetTempFilePath("om_");
    config->Load();
  }
  CProxyHttpServ server;
  if (!server.Start(0, "127.0.0.1")) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.m_nPort));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
