// A filtering relay on 127.0.0.1 for the load scripts: every request goes
// through the filtered relay, as an allowed request does in the proxy, with a
// short script to put into HTML pages. Prints the port, then serves until
// stdin closes or the process is ended.
#include <string>

#include "bench/bench_server.h"
#include "config/proxy_config.h"
#include "platform/sync.h"
#include "platform/thread_pool.h"
#include "proxy/relay.h"

namespace {

class CRelayBenchServ : public CHttpServ {
 public:
  bool OnRequest(CHttpServConnection* pConnection) override {
    CHttpRequest request = pConnection->m_request;
    std::string response;
    platform::Event done(/*manualReset=*/false);
    CRelayJob job;
    job.m_pConnection = pConnection;
    job.m_pRequest = &request;
    job.m_pResponse = &response;
    job.m_pDoneEvent = &done;
    // Nobody would signal the event of a job that was never queued.
    if (!platform::QueueLongWorkItem([&job] { RelayJobProc(&job); })) return true;
    done.Wait(platform::kInfinite);
    if (!response.empty()) pConnection->SendRaw(response);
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
