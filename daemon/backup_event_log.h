// How the daemon writes to its event log: the settings of its one TEventLog
// and one message per opening of the log. The caller serialises the calls.
#pragma once

#include <string>

#include "eventlog/event_log.h"

namespace tarnby {

inline constexpr char kBackupLogIdentification[] = "Tarnby backup scheduler";

// Identification "Tarnby backup scheduler", system log, custom level 0.
void ConfigureBackupEventLog(TEventLog& log);

// Opens the log, writes message at type's level and closes the log again,
// also when writing raises (the error then passes on).
void WriteOneMessage(TEventLog& log, TEventType type, const std::string& message);

}  // namespace tarnby
