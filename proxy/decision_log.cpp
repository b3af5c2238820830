#include "proxy/decision_log.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "logging/dated_log_handler.h"
#include "logging/log_clock.h"
#include "logging/logger_manager.h"
#include "platform/account.h"
#include "platform/xdg.h"
#include "support/text_convert.h"

// The logger's one handler: the dated files, and whether the last write of
// them went through, which CLogger::Write does not tell.
class CDecisionFileHandler : public CLogHandler {
 public:
  CDecisionFileHandler(const std::string& dir, uint64_t maxBytes, uint32_t keepDays)
      : m_files(dir, kDecisionLogBaseName, kDecisionLogExtension, maxBytes, kDecisionLogBackups,
                static_cast<int>(keepDays)) {}

  int Write(const std::string& strMessage) override {
    m_nLastResult = m_files.Write(strMessage);
    return m_nLastResult;
  }

  int LastResult() const { return m_nLastResult; }

 private:
  CDatedFileLogHandler m_files;
  int m_nLastResult = 0;
};

namespace {

// Records joined into one message at most: one write and flush carries many
// lines, and a file outgrows its size by no more than this.
constexpr size_t kBatchBytes = 256 * 1024;

// How long the writer gathers records after the first one came, and how
// many wake it sooner: a request's record then costs a queue push, not a
// wake-up and a write of its own.
constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr size_t kWakeRecords = 1024;

// The account field of a line from the system service for a client whose
// account the kernel did not tell.
constexpr char kUnknownAccount[] = "?";

}  // namespace

std::string DecisionLogDir() {
  const std::string dir = platform::OmbrelStateDir();
  return dir.empty() ? dir : Utf8ToAnsi(dir) + "log/";
}

std::string SystemDecisionLogDir() {
  return Utf8ToAnsi(platform::SystemStateDir()) + "log/";
}

CDecisionLog::CDecisionLog(std::string loggerName, size_t queueLimit)
    : m_strLoggerName(std::move(loggerName)),
      m_nQueueLimit(queueLimit),
      m_nWakeRecords(std::min(kWakeRecords, queueLimit / 4 + 1)) {}

CDecisionLog::~CDecisionLog() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bStop = true;
  }
  m_wake.notify_all();
  if (m_writer.joinable()) m_writer.join();
  if (m_pLogger != nullptr) g_loggerManager.RemoveLogger(m_strLoggerName);
}

void CDecisionLog::Configure(const std::string& dir, uint64_t maxBytes, uint32_t keepDays) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_settings.dir = dir;
  m_settings.maxBytes = maxBytes;
  m_settings.keepDays = keepDays;
  if (!m_writer.joinable()) {
    // The C library's first reading of the time zone writes its state; read
    // here, before the writer starts, its local times only read it.
    tzset();
    m_writer = std::thread([this] { WriterLoop(); });
  }
  m_wake.notify_one();
}

bool CDecisionLog::Record(CDecisionRecord record) {
  std::lock_guard<std::mutex> guard(m_mutex);
  ++m_nRecorded;
  if (m_queue.size() >= m_nQueueLimit) {
    ++m_nDropped;
    // Nothing waits for a dropped record: it is done once counted, and the
    // writer writes the count with its next lines.
    return false;
  }
  m_queue.push_back(std::move(record));
  if (m_queue.size() == 1 || m_queue.size() == m_nWakeRecords) m_wake.notify_one();
  return true;
}

void CDecisionLog::Flush() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_writer.joinable()) return;
  const uint64_t target = m_nRecorded;
  ++m_nFlushWaiters;
  m_wake.notify_one();
  m_written.wait(lock, [&] { return m_nDone >= target || m_bStop; });
  --m_nFlushWaiters;
}

void CDecisionLog::WriterLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] {
      return m_bStop || !m_queue.empty() || m_nDropped != 0 || m_settings != m_applied;
    });
    m_wake.wait_for(lock, kGatherTime, [&] {
      return m_bStop || m_nFlushWaiters != 0 || m_queue.size() >= m_nWakeRecords;
    });
    const bool stop = m_bStop;
    std::deque<CDecisionRecord> batch;
    batch.swap(m_queue);
    const uint64_t dropped = m_nDropped;
    m_nDropped = 0;
    const Settings settings = m_settings;
    lock.unlock();

    Apply(settings);
    m_nLost += dropped;
    // Lines go out in messages of about kBatchBytes; the lines of a message
    // that could not be written are counted, and the count goes out with a
    // later message.
    size_t next = 0;
    for (;;) {
      std::string text;
      const size_t first = next;
      while (next < batch.size() && text.size() < kBatchBytes) text += Line(batch[next++]);
      const uint64_t lost = m_nLost;
      if (lost != 0) text += DroppedLine(lost);
      if (text.empty()) break;
      m_pLogger->Write(text);
      if (m_pHandler->LastResult() == 1) {
        m_nLost -= lost;
      } else {
        m_nLost += next - first;
      }
      if (next >= batch.size()) break;
    }

    lock.lock();
    m_nDone += batch.size() + dropped;
    m_written.notify_all();
    if (stop && m_queue.empty() && m_nDropped == 0) return;
  }
}

void CDecisionLog::Apply(const Settings& settings) {
  if (m_pLogger != nullptr && !(settings != m_applied)) return;
  m_applied = settings;
  if (m_pLogger == nullptr) m_pLogger = g_loggerManager.GetLogger(m_strLoggerName);
  if (m_pHandler != nullptr) m_pLogger->RemoveHandler(m_pHandler);
  m_pHandler = new CDecisionFileHandler(settings.dir, settings.maxBytes, settings.keepDays);
  m_pLogger->AddHandler(m_pHandler);
}

std::string CDecisionLog::Line(const CDecisionRecord& record) {
  CDecisionLine line;
  line.m_strTime = TimeField(record.m_time);
  line.m_strAccount = AccountField(record);
  line.m_eVerdict = record.m_eVerdict;
  line.m_eList = record.m_eList;
  line.m_strHost = record.m_strHost;
  line.m_strUrl = record.m_strUrl;
  return FormatDecisionLine(line);
}

std::string CDecisionLog::DroppedLine(uint64_t lost) {
  CDecisionLine line;
  line.m_strTime = TimeField(LogNow());
  line.m_eVerdict = EDV_DROPPED;
  line.m_strUrl = std::to_string(lost);
  return FormatDecisionLine(line);
}

const std::string& CDecisionLog::AccountField(const CDecisionRecord& record) {
  static const std::string kNone;
  static const std::string kUnknown(kUnknownAccount);
  if (!record.m_bTellsAccount) return kNone;
  if (!record.m_account.m_bKnown) return kUnknown;
  const uint32_t uid = record.m_account.m_nUid;
  auto it = m_mapAccountNames.find(uid);
  if (it == m_mapAccountNames.end()) {
    // Asked once per account for the life of the writer: a name lookup may
    // go to a directory service.
    std::string name = platform::AccountNameOfUid(uid);
    if (name.empty()) name = std::to_string(uid);
    it = m_mapAccountNames.emplace(uid, std::move(name)).first;
  }
  return it->second;
}

const std::string& CDecisionLog::TimeField(std::chrono::system_clock::time_point time) {
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  if (second != m_nTimeSecond) {
    m_nTimeSecond = second;
    m_strTime = DecisionTime(time);
  }
  return m_strTime;
}
