// TEventLog: leveled messages to the system log or to a text file of its own.
// Each program's service module owns one. The log takes no lock: callers that
// use it from several threads must serialise every call themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace tarnby {

enum TLogType { ltSystem, ltFile };
enum TEventType { etCustom, etInfo, etWarning, etError, etDebug };

// A setting changed while the log is open.
class EventLogError : public Error {
 public:
  using Error::Error;
};

class TEventLog;
// The handler may change code.
using TLogCategoryEvent = std::function<void(TEventLog& sender, uint16_t& code)>;
using TLogCodeEvent = std::function<void(TEventLog& sender, uint32_t& code)>;

// Program name as invoked (argv[0]) without its directory and last extension.
std::string ProgramNameFrom(const std::string& invoked);
// "/tmp/" + argv[0] without its directory, last extension replaced by ".log".
std::string DefaultLogFileNameFrom(const std::string& invoked);

class TEventLog {
 public:
  TEventLog() = default;
  virtual ~TEventLog();  // deactivates the log
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // Set to the program name when empty at the moment the system log opens.
  // A change reaches the system log only at its next opening.
  const std::string& Identification() const { return identification_; }
  void SetIdentification(const std::string& value) { identification_ = value; }

  // Raises EventLogError while active.
  TLogType LogType() const { return log_type_; }
  void SetLogType(TLogType value);

  // Opening the file log truncates it; raises FileCreateError when it cannot be
  // created. When opening or closing raises, Active keeps its old value.
  bool Active() const { return active_; }
  void SetActive(bool value);

  // Kept for the owner; nothing here reads it.
  TEventType DefaultEventType() const { return default_event_type_; }
  void SetDefaultEventType(TEventType value) { default_event_type_ = value; }

  // Set to DefaultLogFileNameFrom(argv[0]) when empty at the moment the file
  // log opens. Raises EventLogError while active.
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& value);

  // FormatLocalTime pattern of file-log lines; "yyyy-mm-dd hh:nn:ss.zzz" when empty.
  const std::string& TimeStampFormat() const { return time_stamp_format_; }
  void SetTimeStampFormat(const std::string& value) { time_stamp_format_ = value; }

  // Level of etCustom messages; 0 turns into 5 (LOG_NOTICE) at the first custom
  // message sent to the system log.
  uint16_t CustomLogType() const { return custom_log_type_; }
  void SetCustomLogType(uint16_t value) { custom_log_type_ = value; }

  // Kept for the owner; nothing here reads it.
  uint32_t EventIDOffset() const { return event_id_offset_; }
  void SetEventIDOffset(uint32_t value) { event_id_offset_ = value; }

  // Kept for the owner; never called.
  TLogCategoryEvent OnGetCustomCategory;
  TLogCodeEvent OnGetCustomEventID;
  // Lets the owner change the syslog priority of a custom message.
  TLogCodeEvent OnGetCustomEvent;

  // Each writes one message, opening the log first when it is inactive (it
  // then stays open). Errors of syslog and short file writes go unnoticed.
  void Log(TEventType type, const std::string& message);
  void Info(const std::string& message) { Log(etInfo, message); }
  void InfoFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warning(const std::string& message) { Log(etWarning, message); }
  void Error(const std::string& message) { Log(etError, message); }
  void Debug(const std::string& message) { Log(etDebug, message); }

  // Always true; there is nothing to register with the system log.
  virtual bool RegisterSource(const std::string& name);

  // "Info", "Warning", "Error", "Debug" or "Custom (<CustomLogType>)".
  std::string EventTypeToString(TEventType type) const;
  // syslog priority of the type; for etCustom this may set CustomLogType and
  // calls OnGetCustomEvent.
  int SystemPriority(TEventType type);

 private:
  void CheckInactive() const;
  void ActivateLog();
  void DeactivateLog();
  void WriteSystemLog(TEventType type, const std::string& message);
  void WriteFileLog(TEventType type, const std::string& message);

  std::string identification_;
  TLogType log_type_ = ltSystem;
  bool active_ = false;
  TEventType default_event_type_ = etCustom;
  std::string file_name_;
  std::string time_stamp_format_;
  uint16_t custom_log_type_ = 0;
  uint32_t event_id_offset_ = 0;
  // Open file descriptor that closes itself.
  class FileHandle {
   public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    int fd() const { return fd_; }
    void Close();

   private:
    int fd_ = -1;
  };
  FileHandle file_;  // open only while active with ltFile
};

}  // namespace tarnby
