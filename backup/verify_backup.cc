#include "backup/verify_backup.h"

namespace tarnby {

VerifyOutcome VerifyBackup(const std::string&, const BackupEntry&, const EntryPolicy&,
                           const EntryOutcome&) {
  return {false, "verification is not available in this build", {}};
}

}  // namespace tarnby
