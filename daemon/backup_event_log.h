// How the daemon writes to its event log: the settings of its one EventLog
// and one message per opening of the log. The caller serialises the calls.
#pragma once

#include <string>

#include "eventlog/event_log.h"

namespace tarnby {

inline constexpr char kBackupLogIdentification[] = "Tarnby backup scheduler";

// Identification "Tarnby backup scheduler", system log.
void ConfigureBackupEventLog(EventLog& log);

// Opens the log, writes message at type's level and closes the log again,
// also when writing raises (the error then passes on).
void WriteOneMessage(EventLog& log, EventType type, const std::string& message);

}  // namespace tarnby
