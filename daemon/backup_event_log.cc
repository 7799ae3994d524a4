/*
 * Sets up the daemon's EventLog and writes single messages. The guard's destructor closes the log
 * even when Log throws.
 */
#include "daemon/backup_event_log.h"

namespace tarnby {

void ConfigureBackupEventLog(EventLog& log) {
  log.SetIdentification(kBackupLogIdentification);
  log.SetTarget(LogTarget::kSystem);
}

void WriteOneMessage(EventLog& log, EventType type, const std::string& message) {
  log.Open();
  struct CloseAtEnd {
    EventLog& log;
    ~CloseAtEnd() { log.Close(); }
  } close_at_end{log};
  log.Log(type, message);
}

}  // namespace tarnby
