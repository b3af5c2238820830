// A filtering relay on 127.0.0.1 for the load scripts: every request goes
// through the filtered relay, as an allowed request does in the proxy, with a
// short script to put into HTML pages. Prints the port, then serves until
// stdin closes or the process is ended.
#include <string>

#include "bench/bench_server.h"
#include "config/proxy_config.h"
#include "proxy/authority.h"
#include "proxy/relay.h"

namespace {

class CRelayBenchServ : public CHttpServ {
 public:
  bool OnRequest(CHttpServConnection* pConnection) override {
    CHttpRequest request = pConnection->m_request;
    std::string hostKey;
    uint16_t port = 0;
    SplitHostValue(pConnection->m_reading.m_strAuthority, &hostKey, &port);
    std::string response;
    // As the pipeline does: the script of the snapshot the request is decided on.
    if (RunFilteredRelay(nullptr, pConnection, request, hostKey, port,
                         g_pConfig->Snapshot()->m_strInjectJs, response) &&
        !response.empty()) {
      pConnection->SendRaw(response);
    }
    return true;
  }
};

}  // namespace

int main() {
  platform::IgnoreSigpipe();
  CProxyConfig config;
  config.m_lists.m_strInjectJs = "<script>/*x*/</script>";
  g_pConfig = &config;

  CRelayBenchServ server;
  return ServeUntilStdinCloses(server);
}
