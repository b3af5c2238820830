// A local message channel in place of messages sent to a window found by its
// caption: a Unix-domain stream socket in the user's runtime folder. A client
// connects, writes a message number in decimal and a line feed, reads the
// result in decimal and a line feed, and the server closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

class LocalMessageServer {
 public:
  // Answers one message number; runs on the server's own thread.
  using Handler = std::function<intptr_t(unsigned msg)>;

  LocalMessageServer() = default;
  ~LocalMessageServer() { Stop(); }
  LocalMessageServer(const LocalMessageServer&) = delete;
  LocalMessageServer& operator=(const LocalMessageServer&) = delete;

  // Listens on `path` (ANSI), mode 0600, replacing any file of that name (a
  // socket left behind by a copy that did not end in order), and serves one
  // client after another on a thread of its own. A client that sends no line
  // within a second, or a line that is not a number, is closed unanswered.
  // False, with nothing started, when the socket can't be made or bound.
  bool Start(const std::string& path, Handler handler);
  // Stops the thread and removes the socket file. Does nothing when stopped.
  void Stop();

 private:
  void Serve();

  Handler m_handler;
  std::string m_strPath;  // UTF-8, as the system takes it
  int m_hListen = -1;
  int m_wakeRead = -1;  // a byte on the pipe wakes the thread to stop
  int m_wakeWrite = -1;
  std::thread m_thread;
};

// Sends message `msg` to the server at `path` (ANSI) and reads its answer
// into *result. False, with *result unchanged, when nobody listens there or
// no whole answer arrives within `timeoutMs`.
bool SendLocalMessage(const std::string& path, unsigned msg, intptr_t* result, int timeoutMs);

}  // namespace platform
