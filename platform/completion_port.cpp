#include "platform/completion_port.h"

#include <errno.h>
#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>

namespace platform {

static_assert(kErrBadF == EBADF);
static_assert(kErrInval == EINVAL);
static_assert(kErrMsgSize == EMSGSIZE);
static_assert(kErrCanceled == ECANCELED);

namespace {

// Submissions are flushed one by one, so the submission queue rarely holds
// more than one entry; the completion queue is larger because a busy relay
// keeps several operations per socket pair outstanding.
constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 4096;

// How long Close waits for cancelled operations to come back: this many
// quiet rounds of kCloseRoundMs without a single completion.
constexpr int kCloseQuietRounds = 25;
constexpr long kCloseRoundMs = 200;

enum SubmitOp { kOpRecv, kOpSend, kOpNop };

std::atomic<bool> g_bCreationFails{false};

// User data of entries whose completion nobody wants: cancel requests, and
// entries the kernel did not take when a submission failed.
char g_ignoredTag;
void* const kIgnoredUserData = &g_ignoredTag;

}  // namespace

void SetCompletionPortCreationFailsForTesting(bool fail) {
  g_bCreationFails = fail;
}

struct CompletionPort::Ring {
  io_uring ring{};
};

CompletionPort::CompletionPort() = default;

CompletionPort::~CompletionPort() {
  Close();
}

bool CompletionPort::Create() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_bOpen || g_bCreationFails) return false;
  auto pRing = std::make_unique<Ring>();
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = kCompletionEntries;
  int rc = io_uring_queue_init_params(kSubmissionEntries, &pRing->ring, &params);
  if (rc < 0) {
    // Kernels that refuse the larger completion queue still get a ring.
    pRing = std::make_unique<Ring>();
    rc = io_uring_queue_init(kSubmissionEntries, &pRing->ring, 0);
  }
  if (rc < 0) return false;
  m_pRing = std::move(pRing);
  m_bOpen = true;
  return true;
}

bool CompletionPort::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_bOpen;
}

int CompletionPort::SubmitLocked(int op, int fd, void* buffer, size_t length, void* userData) {
  if (!m_bOpen) return -EBADF;
  if (length > static_cast<size_t>(INT_MAX)) return -EINVAL;
  io_uring* ring = &m_pRing->ring;
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) {
    // Entries left behind by failed submissions fill the queue; flush them.
    io_uring_submit(ring);
    sqe = io_uring_get_sqe(ring);
  }
  if (sqe == nullptr) return -EAGAIN;
  switch (op) {
    case kOpRecv:
      io_uring_prep_recv(sqe, fd, buffer, length, 0);
      break;
    case kOpSend:
      // MSG_WAITALL makes the kernel finish a partly written send itself
      // instead of completing it short.
      io_uring_prep_send(sqe, fd, buffer, length, MSG_NOSIGNAL | MSG_WAITALL);
      break;
    default:
      io_uring_prep_nop(sqe);
      break;
  }
  io_uring_sqe_set_data(sqe, userData);
  const int rc = io_uring_submit(ring);
  if (io_uring_sq_ready(ring) != 0) {
    // The kernel did not take the entry (it is always the newest one). It
    // would run with the next submission, after the caller had freed its
    // buffer, so it becomes a no-op whose completion is dropped.
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data(sqe, kIgnoredUserData);
    return rc < 0 ? rc : -EAGAIN;
  }
  if (userData != nullptr) m_setOutstanding.insert(userData);
  return 0;
}

int CompletionPort::SubmitRecv(int fd, char* buffer, size_t length, void* userData) {
  if (userData == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> guard(m_mutex);
  return SubmitLocked(kOpRecv, fd, buffer, length, userData);
}

int CompletionPort::SubmitSend(int fd, const char* data, size_t length, void* userData) {
  if (userData == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> guard(m_mutex);
  return SubmitLocked(kOpSend, fd, const_cast<char*>(data), length, userData);
}

int CompletionPort::PostStop() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return SubmitLocked(kOpNop, -1, nullptr, 0, nullptr);
}

bool CompletionPort::Wait(void** userData, int* result) {
  std::lock_guard<std::mutex> waitGuard(m_waitMutex);
  if (!IsOpen()) return false;
  io_uring* ring = &m_pRing->ring;
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_wait_cqe(ring, &cqe);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc < 0) return false;
    void* data = io_uring_cqe_get_data(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    if (data == kIgnoredUserData) continue;
    if (data != nullptr) {
      // Taking the submitters' lock also orders their writes to the
      // operation's record before the waiter's reads, which race detectors
      // can't see through the kernel.
      std::lock_guard<std::mutex> guard(m_mutex);
      m_setOutstanding.erase(data);
    }
    *userData = data;
    *result = res;
    return true;
  }
}

void CompletionPort::Close(const std::function<void(void* userData)>& release) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_bOpen) return;
  m_bOpen = false;
  io_uring* ring = &m_pRing->ring;
  for (void* data : m_setOutstanding) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
      io_uring_submit(ring);
      sqe = io_uring_get_sqe(ring);
    }
    if (sqe == nullptr) break;
    io_uring_prep_cancel(sqe, data, 0);
    io_uring_sqe_set_data(sqe, kIgnoredUserData);
  }
  io_uring_submit(ring);

  // A buffer is handed back only after its operation's completion has
  // arrived: until then the kernel may still write into it.
  int quietRounds = 0;
  while (!m_setOutstanding.empty() && quietRounds < kCloseQuietRounds) {
    __kernel_timespec timeout{};
    timeout.tv_nsec = kCloseRoundMs * 1000000L;
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_wait_cqe_timeout(ring, &cqe, &timeout);
    if (rc == -ETIME || rc == -EINTR || rc == -EAGAIN) {
      ++quietRounds;
      continue;
    }
    if (rc < 0) break;
    quietRounds = 0;
    void* data = io_uring_cqe_get_data(cqe);
    io_uring_cqe_seen(ring, cqe);
    if (data == nullptr || data == kIgnoredUserData) continue;
    if (m_setOutstanding.erase(data) != 0 && release) release(data);
  }
  io_uring_queue_exit(ring);
  m_pRing.reset();
  m_setOutstanding.clear();
}

size_t CompletionPort::OutstandingCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_setOutstanding.size();
}

}  // namespace platform
