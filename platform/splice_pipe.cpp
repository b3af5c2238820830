#include "platform/splice_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace platform {

namespace {

std::atomic<bool> g_bRefuseIn{false};
std::atomic<bool> g_bRefuseOut{false};

// What a kernel without splice for a pair of descriptors answers.
bool IsRefusal(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// splice without offsets, going on after interruptions; `refused` fails it
// as a kernel that refuses it would.
ssize_t SpliceRetrying(int from, int to, size_t length, unsigned flags, bool refused) {
  if (refused) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = splice(from, nullptr, to, nullptr, length, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

void SetSpliceRefusedForTesting(bool in, bool out) {
  g_bRefuseIn.store(in, std::memory_order_relaxed);
  g_bRefuseOut.store(out, std::memory_order_relaxed);
}

SplicePipe::~SplicePipe() {
  if (m_hRead >= 0) close(m_hRead);
  if (m_hWrite >= 0) close(m_hWrite);
}

bool SplicePipe::Open(size_t capacity) {
  if (IsOpen()) return true;
  // A splice into a socket whose peer is gone would raise SIGPIPE: there is
  // no MSG_NOSIGNAL for it.
  static const bool sigpipeIgnored = (IgnoreSigpipe(), true);
  static_cast<void>(sigpipeIgnored);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Refused above the system's limit or past the user's allowance: the
  // pipe keeps the size it was made with.
  fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
  const int size = fcntl(ends[1], F_GETPIPE_SZ);
  if (size <= 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    errno = error;
    return false;
  }
  m_hRead = ends[0];
  m_hWrite = ends[1];
  m_nCapacity = static_cast<size_t>(size);
  m_nHeld = 0;
  return true;
}

ESplice SplicePipe::Fill(SOCKET from, size_t* moved) {
  *moved = 0;
  if (!IsOpen()) {
    errno = EBADF;
    return ESP_FAILED;
  }
  if (m_nHeld >= m_nCapacity) return ESP_WOULD_BLOCK;
  // The pipe's flag doesn't reach the socket: a splice from a blocking
  // socket with nothing received waits for its receive time-out. Only a
  // socket with bytes, its end or an error waiting is spliced from, and
  // then the splice takes what is there without waiting for more.
  const int ready = WaitReadable(from, 0);
  if (ready < 0) return ESP_FAILED;
  if (ready == 0) return ESP_WOULD_BLOCK;
  const ssize_t n =
      SpliceRetrying(from, m_hWrite, m_nCapacity - m_nHeld, SPLICE_F_MOVE | SPLICE_F_NONBLOCK,
                     g_bRefuseIn.load(std::memory_order_relaxed));
  if (n > 0) {
    m_bFilled = true;
    m_nHeld += static_cast<size_t>(n);
    *moved = static_cast<size_t>(n);
    return ESP_MOVED;
  }
  if (n < 0 && errno != EAGAIN) {
    return !m_bFilled && IsRefusal(errno) ? ESP_UNSUPPORTED : ESP_FAILED;
  }
  // The pipe's pages ran out before its byte count did.
  if (n < 0 && m_nHeld > 0) return ESP_WOULD_BLOCK;
  // Nothing taken from a readable socket: its end, or urgent data (MSG_OOB),
  // where a splice stops and a read goes on past the urgent byte. A read
  // that looks tells them apart.
  char next = 0;
  const int peeked = Recv(from, &next, 1, kMsgPeek | kMsgDontWait);
  if (peeked == 0) return ESP_ENDED;
  if (peeked > 0) return ESP_UNSUPPORTED;
  return errno == EAGAIN ? ESP_WOULD_BLOCK : ESP_FAILED;
}

ESplice SplicePipe::Drain(SOCKET to, bool more, size_t* moved) {
  *moved = 0;
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0u);
  while (m_nHeld > 0) {
    // SPLICE_F_NONBLOCK concerns the pipe alone, which holds bytes here;
    // the send to `to` waits as its own blocking mode and time-out say.
    const ssize_t n =
        SpliceRetrying(m_hRead, to, m_nHeld, flags, g_bRefuseOut.load(std::memory_order_relaxed));
    if (n < 0) return !m_bDrained && IsRefusal(errno) ? ESP_UNSUPPORTED : ESP_FAILED;
    if (n == 0) {
      // Only an empty pipe without writers ends: not this one.
      errno = EIO;
      return ESP_FAILED;
    }
    m_bDrained = true;
    m_nHeld -= std::min(m_nHeld, static_cast<size_t>(n));
    *moved += static_cast<size_t>(n);
  }
  return ESP_MOVED;
}

long SplicePipe::TakeHeld(char* buffer, size_t size) {
  const size_t wanted = std::min(size, m_nHeld);
  if (wanted == 0) return 0;
  ssize_t n;
  do {
    n = read(m_hRead, buffer, wanted);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) {
    // Held bytes are in the pipe, and this object holds its writing end.
    errno = EIO;
    return -1;
  }
  m_nHeld -= static_cast<size_t>(n);
  return static_cast<long>(n);
}

}  // namespace platform
