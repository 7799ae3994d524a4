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

std::string WithoutDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutExtension(const std::string& name) {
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

TEventLog::FileHandle& TEventLog::FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TEventLog::FileHandle::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

TEventLog::~TEventLog() {
  try {
    SetActive(false);
  } catch (...) {
    // Closing raises nothing today; a destructor must not throw regardless.
  }
}

void TEventLog::SetLogType(TLogType value) {
  CheckInactive();
  log_type_ = value;
}

void TEventLog::SetFileName(const std::string& value) {
  CheckInactive();
  file_name_ = value;
}

void TEventLog::SetActive(bool value) {
  if (value == active_) return;
  if (value)
    ActivateLog();
  else
    DeactivateLog();
  active_ = value;
}

void TEventLog::CheckInactive() const {
  if (active_) throw EventLogError("Operation not allowed when eventlog is active.");
}

void TEventLog::ActivateLog() {
  if (log_type_ == ltSystem) {
    if (identification_.empty()) identification_ = ProgramNameFrom(InvokedAs());
    system_log::Open(identification_);
    return;
  }
  if (file_name_.empty()) file_name_ = DefaultLogFileNameFrom(InvokedAs());
  // Every activation starts the file anew; close-on-exec keeps it out of
  // programs the owner may start.
  int fd = open(file_name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) RaiseFileCreateError(file_name_, errno);
  file_ = FileHandle(fd);
}

void TEventLog::DeactivateLog() {
  if (log_type_ == ltSystem)
    system_log::Close();
  else
    file_.Close();
}

void TEventLog::Log(TEventType type, const std::string& message) {
  if (!active_) SetActive(true);
  if (log_type_ == ltSystem)
    WriteSystemLog(type, message);
  else
    WriteFileLog(type, message);
}

void TEventLog::InfoFmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  Info(message);
}

bool TEventLog::RegisterSource(const std::string& /*name*/) { return true; }

std::string TEventLog::EventTypeToString(TEventType type) const {
  switch (type) {
    case etInfo:
      return "Info";
    case etWarning:
      return "Warning";
    case etError:
      return "Error";
    case etDebug:
      return "Debug";
    case etCustom:
      break;
  }
  return Format("Custom (%d)", static_cast<int>(custom_log_type_));
}

int TEventLog::SystemPriority(TEventType type) {
  switch (type) {
    case etInfo:
      return LOG_INFO;
    case etWarning:
      return LOG_WARNING;
    case etError:
      return LOG_ERR;
    case etDebug:
      return LOG_DEBUG;
    case etCustom:
      break;
  }
  if (custom_log_type_ == 0) custom_log_type_ = LOG_NOTICE;
  uint32_t code = custom_log_type_;
  if (OnGetCustomEvent) OnGetCustomEvent(*this, code);
  // No facility bits of our own: openlog's LOG_USER applies.
  return static_cast<int>(code);
}

void TEventLog::WriteSystemLog(TEventType type, const std::string& message) {
  // The label is taken before the priority, which may still change CustomLogType.
  std::string name = EventTypeToString(type);
  int priority = SystemPriority(type);
  system_log::Write(priority, name, message);
}

void TEventLog::WriteFileLog(TEventType type, const std::string& message) {
  if (time_stamp_format_.empty()) time_stamp_format_ = kDefaultTimeStampFormat;
  std::string line = identification_ + " [" + FormatLocalTime(time_stamp_format_, LocalNow()) +
                     " " + EventTypeToString(type) + "] " + message + "\n";
  // One write per line and no buffering: a logged line is in the file even
  // when the process dies right after.
  ssize_t ignored = write(file_.fd(), line.data(), line.size());
  (void)ignored;
}

}  // namespace tarnby
