// The decision log: request threads record what the filter did, and one
// writer thread turns the records into lines (proxy/decision_line.h) and
// writes them through a logger of the registry (g_loggerManager), whose
// handler keeps a file per day, replaced by size and removed by age. A
// request thread never waits for the disk: records go through a bounded
// queue, and when it is full they are counted, and the count is written as
// a "dropped" line once there is room again. Lines a failed write lost (a
// full disk) are counted the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "proxy/client_account.h"
#include "proxy/decision_line.h"

// The folders of the log (ANSI, ending in "/"): the per-user proxy's
// "log/" in the user's state folder ($XDG_STATE_HOME/ombrel/log/; empty
// when there is none), the system service's in its state folder
// (/var/lib/ombrel/log/, under OMBREL_ROOT).
std::string DecisionLogDir();
std::string SystemDecisionLogDir();

class CLogger;
class CDecisionFileHandler;

// One decision, as a request thread knows it.
struct CDecisionRecord {
  std::chrono::system_clock::time_point m_time;
  // The system service tells clients by account; the per-user proxy does not
  // (its lines name no account).
  bool m_bTellsAccount = false;
  CAccount m_account;
  EDecisionVerdict m_eVerdict = EDV_ALLOWED;
  EMatchedList m_eList = EML_NONE;
  std::string m_strHost;
  std::string m_strUrl;  // empty for a tunnel
};

// The base name and extension of the log's files: decisions.YYYY-MM-DD.log.
inline constexpr char kDecisionLogBaseName[] = "decisions";
inline constexpr char kDecisionLogExtension[] = "log";
// Size-rotated files kept per day beside the day's own (decisions.*.log.1..4).
inline constexpr int kDecisionLogBackups = 4;

class CDecisionLog {
 public:
  // Records held for the writer at most; more are counted as dropped.
  static constexpr size_t kDefaultQueueLimit = 16384;

  // `loggerName`: the registry's logger the lines go through.
  explicit CDecisionLog(std::string loggerName = kDecisionLogBaseName,
                        size_t queueLimit = kDefaultQueueLimit);
  // Writes what was recorded, then ends the writer.
  ~CDecisionLog();
  CDecisionLog(const CDecisionLog&) = delete;
  CDecisionLog& operator=(const CDecisionLog&) = delete;

  // Where and how the lines are kept, from a load: the folder (made 0700,
  // with its parents, when missing), the size past which a file is
  // replaced (0: by day only) and the days kept. The writer takes them
  // before its next write; the first call starts it.
  void Configure(const std::string& dir, uint64_t maxBytes, uint32_t keepDays);

  // Queues one decision; false when the queue was full and it was only
  // counted. Never waits for the disk.
  bool Record(CDecisionRecord record);

  // Waits until everything recorded before the call was written (or
  // counted as lost). For tests and an orderly end.
  void Flush();

 private:
  struct Settings {
    std::string dir;
    uint64_t maxBytes = 0;
    uint32_t keepDays = 1;
    bool operator!=(const Settings& other) const {
      return dir != other.dir || maxBytes != other.maxBytes || keepDays != other.keepDays;
    }
  };

  void WriterLoop();
  std::string Line(const CDecisionRecord& record);
  // The line that counts `lost` lines.
  std::string DroppedLine(uint64_t lost);
  const std::string& AccountField(const CDecisionRecord& record);
  const std::string& TimeField(std::chrono::system_clock::time_point time);
  // Replaces the logger's handler when the settings changed.
  void Apply(const Settings& settings);

  const std::string m_strLoggerName;
  const size_t m_nQueueLimit;
  const size_t m_nWakeRecords;  // records that end the writer's gathering early

  std::mutex m_mutex;  // guards the members up to m_writer
  std::condition_variable m_wake;
  std::condition_variable m_written;
  std::deque<CDecisionRecord> m_queue;
  uint64_t m_nDropped = 0;   // counted while the queue was full
  uint64_t m_nRecorded = 0;  // every record taken or counted
  uint64_t m_nDone = 0;      // of those, written or counted as lost
  Settings m_settings;
  bool m_bStop = false;
  int m_nFlushWaiters = 0;  // Flush calls waiting: the writer gathers no longer
  std::thread m_writer;

  // The writer's own.
  CLogger* m_pLogger = nullptr;
  CDecisionFileHandler* m_pHandler = nullptr;  // owned by m_pLogger
  Settings m_applied;
  uint64_t m_nLost = 0;  // dropped or failed, not yet written as a count
  std::map<uint32_t, std::string> m_mapAccountNames;
  int64_t m_nTimeSecond = -1;
  std::string m_strTime;
};
