// SyslogCatcher: a test's own listener on the system log socket /dev/log that
// collects what syslog(3) sends from this process and from children it starts,
// and nothing that other processes on the machine send meanwhile.
// One per process at a time; test processes queue for it through a file lock.
// Create and destroy it on the test's main thread; the queries may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnby::testing {

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct SyslogRecord {
  int priority = -1;      // the <PRI> number: facility | severity
  int facility = 0;       // priority & LOG_FACMASK, e.g. LOG_USER (8)
  int severity = 0;       // priority & LOG_PRIMASK, e.g. LOG_INFO (6)
  std::string timestamp;  // "Mmm dd hh:mm:ss"
  std::string ident;      // without "[PID]"
  int pid = 0;            // only with LOG_PID, else 0
  std::string message;
  std::string raw;        // the datagram as received
};

// Splits a datagram; fields it cannot find stay empty (priority -1 without "<PRI>").
SyslogRecord ParseSyslogRecord(const std::string& datagram);

class SyslogCatcher {
 public:
  using Predicate = std::function<bool(const SyslogRecord&)>;
  static constexpr std::chrono::milliseconds kDefaultBound{15000};

  // Waits for other test processes' catchers to end, then listens on /dev/log:
  // in a private mount namespace entered by the calling thread (needs root) it
  // mounts its own socket over /dev/log, for this thread and the threads and
  // children it starts afterwards; threads it did not start may miss it. The
  // machine's own /dev/log is left alone; where there is none, an empty file
  // is put there to mount on and left for good (syslog(3) of everyone else
  // fails on it as on nothing). Returns null with *why_not filled when
  // catching cannot work here: skip the test then, e.g.
  // GTEST_SKIP() << why_not. Other failures throw.
  static std::unique_ptr<SyslogCatcher> Start(std::string* why_not);
  ~SyslogCatcher();
  SyslogCatcher(const SyslogCatcher&) = delete;
  SyslogCatcher& operator=(const SyslogCatcher&) = delete;

  // Everything received so far, in arrival order.
  std::vector<SyslogRecord> Records() const;
  void Clear();

  // First record, old or new, that matches; nullopt when none arrived within bound.
  std::optional<SyslogRecord> WaitFor(const Predicate& match,
                                      std::chrono::milliseconds bound = kDefaultBound);
  std::optional<SyslogRecord> WaitForMessage(const std::string& ident, const std::string& message,
                                             std::chrono::milliseconds bound = kDefaultBound);

  // Returns once every record this process sent before the call has arrived
  // (and those of children that have ended); then a missing record is truly
  // missing. Throws when that takes longer than bound.
  void Sync(std::chrono::milliseconds bound = kDefaultBound);

 private:
  SyslogCatcher() = default;
  void Receive();

  int lock_fd_ = -1;
  int socket_fd_ = -1;
  int wake_fd_ = -1;           // eventfd that stops the receiving thread
  std::string socket_path_;    // where our socket is bound
  std::string private_dir_;    // holds socket_path_
  bool mounted_ = false;
  unsigned sync_count_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SyslogRecord> records_;
  std::vector<std::string> syncs_seen_;
  std::thread receiver_;
};

}  // namespace tarnby::testing
