#include "daemon/backup_event_log.h"

namespace tarnby {

void ConfigureBackupEventLog(TEventLog& log) {
  log.SetIdentification(kBackupLogIdentification);
  log.SetLogType(ltSystem);
  log.SetDefaultEventType(etCustom);
  log.SetCustomLogType(0);
  log.SetEventIDOffset(0);
}

void WriteOneMessage(TEventLog& log, TEventType type, const std::string& message) {
  log.SetActive(true);
  try {
    log.Log(type, message);
  } catch (...) {
    log.SetActive(false);
    throw;
  }
  log.SetActive(false);
}

}  // namespace tarnby
