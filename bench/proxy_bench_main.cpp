// The filtering proxy's request pipeline on 127.0.0.1 with the configuration
// of the ini file named on the command line (none: empty lists). Prints the
// port, then serves until stdin closes. Used by the load scripts.
#include <string>

#include "bench/bench_server.h"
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
  return ServeUntilStdinCloses(server);
}
