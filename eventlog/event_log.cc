/*
 * Implements EventLog, which sends each message either through system_log to the system log or as
 * one line written to a file that it truncates on opening. Log opens the log when it is closed,
 * then picks the writer by target. CheckClosed refuses changes to the target and file name while
 * the log is open. An empty identification or file name is filled in from the invoked program name
 * at opening. A kCustom message's syslog priority comes from the custom level, which defaults to
 * LOG_NOTICE, and then from the optional handler.
 */
#include "eventlog/event_log.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <vector>

#include "common/local_time.h"
#include "eventlog/system_log.h"

namespace tarnby {
namespace {

const char kDefaultTimeStampFormat[] = "yyyy-mm-dd hh:nn:ss.zzz";

// Keeps what follows the last slash, so "/usr/sbin/tarnby" gives "tarnby"; a name with no slash
// comes back whole.
std::string WithoutDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutExtension(const std::string& name) {
  // Cuts at the last dot only, so "backup.tar" stays from "backup.tar.gz"; dots in directories are
  // already gone because WithoutDirectory runs first.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// argv[0] as the C library saw it; set before any code of ours runs.
std::string InvokedAs() { return program_invocation_name ? program_invocation_name : ""; }

}  // namespace

std::string ProgramNameFrom(const std::string& invoked) {
  return WithoutExtension(WithoutDirectory(invoked));
}

std::string DefaultLogFileNameFrom(const std::string& invoked) {
  return "/tmp/" + ProgramNameFrom(invoked) + ".log";
}

// Releases the descriptor held before taking the other's, and leaves the other at -1 so only one
// handle ever closes it.
EventLog::FileHandle& EventLog::FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void EventLog::FileHandle::Close() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

EventLog::~EventLog() { Close(); }

void EventLog::SetTarget(LogTarget value) {
  CheckClosed();
  target_ = value;
}

void EventLog::SetFileName(const std::string& value) {
  CheckClosed();
  file_name_ = value;
}

void EventLog::CheckClosed() const {
  if (open_) throw EventLogError("Operation not allowed when eventlog is active.");
}

void EventLog::Open() {
  // A second Open returns here, so a changed identification reaches the system log only after
  // Close and Open.
  if (open_) return;
  if (target_ == LogTarget::kSystem) {
    if (identification_.empty()) identification_ = ProgramNameFrom(InvokedAs());
    system_log::Open(identification_);
  } else {
    if (file_name_.empty()) file_name_ = DefaultLogFileNameFrom(InvokedAs());
    // Every opening starts the file anew; close-on-exec keeps it out of
    // programs the owner may start.
    int fd = open(file_name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // file_ is assigned only after open succeeds and open_ is set last, so a failed creation
    // leaves the log closed and its settings still changeable.
    if (fd < 0) RaiseFileCreateError(file_name_, errno);
    file_ = FileHandle(fd);
  }
  open_ = true;
}

void EventLog::Close() noexcept {
  // Closing goes by the current target, which is the one used at opening because SetTarget is
  // refused while open.
  if (!open_) return;
  if (target_ == LogTarget::kSystem)
    system_log::Close();
  else
    file_.Close();
  open_ = false;
}

void EventLog::Log(EventType type, const std::string& message) {
  // Open returns at once when already open, so the first message opens the log and later ones
  // reuse it.
  Open();
  if (target_ == LogTarget::kSystem)
    WriteSystemLog(type, message);
  else
    WriteFileLog(type, message);
}

std::string EventLog::Label(EventType type) const {
  switch (type) {
    case EventType::kInfo:
      return "Info";
    case EventType::kWarning:
      return "Warning";
    case EventType::kError:
      return "Error";
    case EventType::kDebug:
      return "Debug";
    case EventType::kCustom:
      break;
  }
  // kCustom falls out of the switch; the label shows the stored level, e.g. "Custom (0)" before
  // the first system-log custom message turns 0 into 5.
  return Format("Custom (%d)", static_cast<int>(custom_level_));
}

int EventLog::SystemPriority(EventType type) {
  switch (type) {
    case EventType::kInfo:
      return LOG_INFO;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kError:
      return LOG_ERR;
    case EventType::kDebug:
      return LOG_DEBUG;
    case EventType::kCustom:
      break;
  }
  // The default is stored, not just used, so later labels read "Custom (5)"; the handler then sees
  // that level and may replace the priority.
  if (custom_level_ == 0) custom_level_ = LOG_NOTICE;
  uint32_t priority = custom_level_;
  if (custom_priority_handler_) custom_priority_handler_(*this, priority);
  // No facility bits of our own: openlog's LOG_USER applies.
  return static_cast<int>(priority);
}

void EventLog::WriteSystemLog(EventType type, const std::string& message) {
  // The label is taken before the priority, which may still change the custom level.
  std::string label = Label(type);
  int priority = SystemPriority(type);
  system_log::Write(priority, label, message);
}

void EventLog::WriteFileLog(EventType type, const std::string& message) {
  // The default pattern is stored on the first file write, so TimeStampFormat reports it
  // afterwards; lines read "identification [stamp Label] message", starting with a space when
  // identification is empty.
  if (time_stamp_format_.empty()) time_stamp_format_ = kDefaultTimeStampFormat;
  std::string line = identification_ + " [" + FormatLocalTime(time_stamp_format_, LocalNow()) +
                     " " + Label(type) + "] " + message + "\n";
  // One write per line and no buffering: a logged line is in the file even
  // when the process dies right after.
  ssize_t ignored = write(file_.fd(), line.data(), line.size());
  (void)ignored;
}

}  // namespace tarnby
