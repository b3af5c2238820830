// A real nginx on 127.0.0.1 as an origin, for tests that must see requests
// read the way a real origin reads them: its own parser, its own choice of
// virtual host by Host or by an absolute target, its own normalisation of
// paths. Runs as a single process in a folder the test gives, and is killed
// (by pid) when the object goes.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

class NginxOrigin {
 public:
  // `servers`: the http block's server blocks, with every "@PORT@" replaced
  // by the port chosen. `dir` (created) holds the configuration and logs.
  NginxOrigin(const std::string& dir, const std::string& servers);
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  // False when nginx could not be started or did not answer in time.
  bool ready() const { return m_bReady; }
  uint16_t port() const { return m_nPort; }
  // What nginx wrote to its error log: why it refused a request.
  std::string ErrorLog() const;

 private:
  std::string m_strDir;
  uint16_t m_nPort = 0;
  int m_nPid = -1;
  bool m_bReady = false;
};

}  // namespace testing_support
