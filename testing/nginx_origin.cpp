/*
 * Starts a real nginx as a test origin: it takes a port the system hands out, writes a
 * configuration that keeps nginx in the foreground as one process with its pid, log and temporary
 * files in the test's folder, starts it, and polls the port until a connection succeeds. The
 * destructor ends it by pid, and ErrorLog reads back what it logged.
 */
#include "testing/nginx_origin.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "support/file_util.h"
#include "support/socket_util.h"

namespace testing_support {

namespace {

// A port nobody listens on now: one the system hands out, let go again.
uint16_t FreePort() {
  const platform::SOCKET s = platform::CreateTcpSocket();
  if (s == platform::INVALID_SOCKET) return 0;
  uint16_t port = 0;
  // A port of 0 means no socket or no bind, and the constructor then stops with ready() false.
  if (platform::Bind(s, platform::InetAddr("127.0.0.1"), 0) == 0) port = GetLocalPort(s);
  platform::CloseSocket(s);
  return port;
}

std::string ReplaceAllOf(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again; for example, each "@PORT@" becomes "8080" once.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

NginxOrigin::NginxOrigin(const std::string& dir, const std::string& servers) : m_strDir(dir) {
  std::filesystem::create_directories(dir);
  m_nPort = FreePort();
  if (m_nPort == 0) return;
  const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
                           "/nginx.pid;\n"
                           "error_log " +
                           dir +
                           "/error.log info;\nevents { worker_connections 256; }\n"
                           "http {\n  access_log off;\n  client_body_temp_path " +
                           dir + ";\n  proxy_temp_path " + dir + ";\n  fastcgi_temp_path " + dir +
                           ";\n  uwsgi_temp_path " + dir + ";\n  scgi_temp_path " + dir +
                           ";\n  default_type text/plain;\n" +
                           ReplaceAllOf(servers, "@PORT@", std::to_string(m_nPort)) + "\n}\n";
  const std::string path = dir + "/nginx.conf";
  if (!WriteStringToFile(path, conf, "wb")) return;
  // The same folder is given as the prefix, so relative paths in `servers` resolve inside it.
  m_nPid = platform::StartProcess("/usr/sbin/nginx -c " + path + " -p " + dir, {});
  if (m_nPid < 0) return;
  // There are at most 100 attempts; each failed one may take up to 1000 ms to connect plus a 50 ms
  // pause.
  for (int i = 0; i < 100 && !m_bReady; ++i) {
    platform::SOCKET s = platform::INVALID_SOCKET;
    if (ConnectWithTimeout(&s, "127.0.0.1", m_nPort, 1000) == 1) {
      platform::CloseSocket(s);
      m_bReady = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

NginxOrigin::~NginxOrigin() {
  // This runs only when the process was started; a failed start leaves the pid at -1.
  if (m_nPid > 0) platform::TerminateProcess(m_nPid);
}

std::string NginxOrigin::ErrorLog() const {
  std::string text;
  ReadFileToString(m_strDir + "/error.log", &text, "rb");
  return text;
}

}  // namespace testing_support
