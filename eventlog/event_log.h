// EventLog: leveled messages to the system log or to a text file of its own.
// Each program's service module owns one. The log takes no lock: callers that
// use it from several threads must serialise every call themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/error.h"

namespace tarnby {

enum class LogTarget { kSystem, kFile };
// A message's level. kCustom goes out at the log's custom level (see SetCustomLevel).
enum class EventType { kCustom, kInfo, kWarning, kError, kDebug };

// A setting changed while the log is open.
class EventLogError : public Error {
 public:
  using Error::Error;
};

// Program name as invoked (argv[0]) without its directory and last extension.
std::string ProgramNameFrom(const std::string& invoked);
// "/tmp/" + argv[0] without its directory, last extension replaced by ".log".
std::string DefaultLogFileNameFrom(const std::string& invoked);

class EventLog {
 public:
  // Given the log and the syslog priority worked out so far; may change it.
  using CustomPriorityHandler = std::function<void(EventLog& log, uint32_t& priority)>;

  EventLog() = default;
  ~EventLog();  // closes the log
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens the log unless it is open. Opening the file log truncates it; raises
  // FileCreateError when it cannot be created, and the log then stays closed.
  void Open();
  // Closes the log if it is open.
  void Close() noexcept;
  bool IsOpen() const { return open_; }

  // Set to the program name when empty at the moment the system log opens.
  // A change reaches the system log only at its next opening.
  const std::string& Identification() const { return identification_; }
  void SetIdentification(const std::string& value) { identification_ = value; }

  // Raises EventLogError while open.
  LogTarget Target() const { return target_; }
  void SetTarget(LogTarget value);

  // Set to DefaultLogFileNameFrom(argv[0]) when empty at the moment the file
  // log opens. Raises EventLogError while open.
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& value);

  // FormatLocalTime pattern of file-log lines; "yyyy-mm-dd hh:nn:ss.zzz" when empty.
  const std::string& TimeStampFormat() const { return time_stamp_format_; }
  void SetTimeStampFormat(const std::string& value) { time_stamp_format_ = value; }

  // Level of kCustom messages; 0 turns into 5 (LOG_NOTICE) at the first custom
  // message sent to the system log.
  uint16_t CustomLevel() const { return custom_level_; }
  void SetCustomLevel(uint16_t value) { custom_level_ = value; }
  // Lets the owner change the syslog priority of each custom message.
  void SetCustomPriorityHandler(CustomPriorityHandler handler) {
    custom_priority_handler_ = std::move(handler);
  }

  // Each writes one message, opening the log first when it is closed (it then
  // stays open). Errors of syslog and short file writes go unnoticed.
  void Log(EventType type, const std::string& message);
  void Info(const std::string& message) { Log(EventType::kInfo, message); }
  void Warning(const std::string& message) { Log(EventType::kWarning, message); }
  void Error(const std::string& message) { Log(EventType::kError, message); }
  void Debug(const std::string& message) { Log(EventType::kDebug, message); }

  // "Info", "Warning", "Error", "Debug" or "Custom (<CustomLevel>)": how a
  // message's level is shown in the log.
  std::string Label(EventType type) const;

 private:
  void CheckClosed() const;
  // syslog priority of the type; for kCustom this may set the custom level
  // and calls the custom priority handler.
  int SystemPriority(EventType type);
  void WriteSystemLog(EventType type, const std::string& message);
  void WriteFileLog(EventType type, const std::string& message);

  // Open file descriptor that closes itself.
  class FileHandle {
   public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    int fd() const { return fd_; }
    void Close() noexcept;

   private:
    int fd_ = -1;
  };

  std::string identification_;
  LogTarget target_ = LogTarget::kSystem;
  bool open_ = false;
  std::string file_name_;
  std::string time_stamp_format_;
  uint16_t custom_level_ = 0;
  CustomPriorityHandler custom_priority_handler_;
  FileHandle file_;  // open only while open with LogTarget::kFile
};

}  // namespace tarnby
