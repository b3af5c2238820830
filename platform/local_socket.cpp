/*
 * Carries a message number and its answer over a Unix-domain stream socket, one decimal line in
 * each direction. Start binds and listens, then runs Serve on a thread of its own, which polls the
 * listening socket together with a pipe. Stop writes a byte into the pipe to end that loop, joins
 * the thread and removes the socket file. Each client is accepted, given one-second timeouts, read
 * for one line, answered with the handler's result and closed before the next is accepted.
 * SendLocalMessage is the client side and shares the address, line, number and send helpers.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ansi.h"

namespace platform {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // sun_path must keep room for the terminating NUL left by the memset, so an empty path, or one
  // of sizeof(sun_path) bytes or more, is refused.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{};
  // For example, 1500 ms gives 1 second and 500000 microseconds.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads one line of at most 31 bytes (without the line feed) into *line.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  // Reading one byte at a time takes nothing past the LF from the socket. A 32nd byte that is not
  // an LF ends the loop with false.
  while (line->size() < 32) {
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// A decimal number made only of digits, with an optional leading "-".
bool ParseDecimal(const std::string& text, long long* value) {
  // Twenty characters fit a "-" and the nineteen digits of the long long limits; longer text is
  // refused before parsing.
  if (text.empty() || text.size() > 20) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // strtoll sets errno only on failure, so errno is cleared first. Digits beyond the limit, such
  // as 9999999999999999999, give ERANGE.
  errno = 0;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool SendAllBytes(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a peer that has closed give EPIPE here instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool LocalMessageServer::Start(const std::string& path, Handler handler) {
  // A running server is not restarted; Stop must come first.
  if (m_hListen >= 0) return false;
  sockaddr_un addr;
  const std::string utf8 = AnsiToUtf8String(path);
  if (!MakeAddress(utf8, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // bind fails on a name that already exists, so any old file of that name is removed first.
  unlink(utf8.c_str());
  // Nobody can connect before listen, so narrowing the mode between bind and
  // listen leaves no moment in which another user could ask.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(utf8.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  int fds[2];
  // The socket is already bound here, so this failure also removes its file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(fd);
    unlink(utf8.c_str());
    return false;
  }
  m_hListen = fd;
  m_wakeRead = fds[0];
  m_wakeWrite = fds[1];
  m_strPath = utf8;
  m_handler = std::move(handler);
  // The thread starts only after every member it reads has been set.
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void LocalMessageServer::Stop() {
  if (m_hListen < 0) return;
  const char byte = 1;
  while (write(m_wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  // The descriptors are closed only after the join, so Serve never polls a closed descriptor.
  if (m_thread.joinable()) m_thread.join();
  close(m_hListen);
  close(m_wakeRead);
  close(m_wakeWrite);
  m_hListen = m_wakeRead = m_wakeWrite = -1;
  unlink(m_strPath.c_str());
}

void LocalMessageServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_hListen, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte ends the loop even when a client is also waiting to be accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // One client at a time: a second is the longest a silent one holds the rest up.
    SetTimeouts(client, 1000);
    std::string line;
    long long msg = 0;
    if (ReadLine(client, &line) && ParseDecimal(line, &msg)) {
      // A number outside 0..0xFFFFFFFF does not fit an unsigned, so it is answered 0 without
      // calling the handler; "-1" gets "0".
      const intptr_t result =
          msg < 0 || msg > 0xFFFFFFFFLL ? 0 : m_handler(static_cast<unsigned>(msg));
      SendAllBytes(client, std::to_string(result) + "\n");
    }
    close(client);
  }
}

bool SendLocalMessage(const std::string& path, unsigned msg, intptr_t* result, int timeoutMs) {
  sockaddr_un addr;
  if (!MakeAddress(AnsiToUtf8String(path), &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SetTimeouts(fd, timeoutMs);
  std::string line;
  long long value = 0;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  SendAllBytes(fd, std::to_string(msg) + "\n") && ReadLine(fd, &line) &&
                  ParseDecimal(line, &value);
  close(fd);
  // *result is written only when the whole exchange succeeded.
  if (ok) *result = static_cast<intptr_t>(value);
  return ok;
}

}  // namespace platform
