// Verification of an entry's finished backup: restore it into a scratch database
// on the verifying server (VerifyServer, else the entry's server) in VerifyDir,
// validate that database fully through the service manager, then drop it. A backup
// file on this machine is streamed to the server through the service connection
// (decompressed on the fly); otherwise the server restores its own file. Runs on
// the round's thread (or any one thread); raises nothing.
#pragma once

#include <chrono>
#include <string>

#include "backup/entry_backup.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"

namespace tarnby {

struct VerifyOutcome {
  bool ok = false;
  // Why verification failed, in the server's words where it gave them.
  std::string error;
  // From the start of the restore to the end of the drop.
  std::chrono::milliseconds elapsed{0};
};

// Verifies the backup that outcome (a kOk outcome of BackUpEntry for entry `name`)
// describes, with the credentials of entry.
VerifyOutcome VerifyBackup(const std::string& name, const BackupEntry& entry,
                           const EntryPolicy& policy, const EntryOutcome& outcome);

// A scratch database path in verify_dir ("/tmp/" when empty) unique to this
// entry, process and moment; on a local server also one no file has.
std::string ScratchDatabasePath(const std::string& name, const std::string& verify_dir,
                                bool local_server);

}  // namespace tarnby
