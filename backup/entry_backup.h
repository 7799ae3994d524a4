// Backing up one entry of the configuration: the entry's server writes the backup
// (its verbose output copied to the entry's log file), then a backup written on this
// machine is compressed. Runs on the thread of the round that calls it; messages go
// to the reporter as they happen, and the outcome tells what came of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_naming.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"

namespace tarnby {

struct EntryOutcome;
// How far an entry's backup has come, for a live display.
struct EntryProgress {
  std::string entry;
  // Bytes of the backup so far: read by the compression, or the file's size on this
  // machine; 0 while unknown (a backup written on another machine).
  uint64_t backed_up = 0;
  uint64_t compressed = 0;  // bytes of compressed output so far; 0 when not compressing
  std::chrono::steady_clock::duration elapsed{};  // since the entry began
  bool finished = false;                          // the entry's last report
};

// Where an entry's messages go: the round's log. info is called only for messages
// the round shows (the round decides); a callback that throws ends the entry.
struct EntryReporter {
  std::function<void(const std::string& message)> info;
  std::function<void(const std::string& message)> error;
  // Optional: called once the files are named and before the server starts the
  // backup, with the outcome as far as it is known (server, database, files, log
  // file, start time), so the round can record the attempt before it can end.
  std::function<void(const EntryOutcome& so_far)> files_named = nullptr;
  // Optional. The line that sums up a good entry: sizes, times and rates.
  std::function<void(const std::string& message)> summary = nullptr;
  // Optional. Called a few times a second while the entry runs, and once at its end.
  std::function<void(const EntryProgress& progress)> progress = nullptr;
};

enum class EntryResult {
  kOk,      // the server finished the backup (a failed log write or compression aside)
  kFailed,  // the backup was not made; error says why
  // Cut short by a stop request. Not produced yet: an entry, once begun, runs to its
  // end, and the round stops between entries.
  kTerminated,
};

// One file of the backup as the server was asked to write it.
struct BackupFileOutcome {
  std::string path;
  // Known when the server is this machine and the file was there afterwards.
  std::optional<uint64_t> size;
  // Set once the file was replaced by its compressed copy.
  std::string compressed_path;
  std::optional<uint64_t> compressed_size;

  bool compressed() const { return !compressed_path.empty(); }
};

struct EntryOutcome {
  std::string entry;
  EntryResult result = EntryResult::kFailed;
  // The failure that ended the entry (kFailed), as the server or this program said it.
  std::string error;
  // Every error message reported for the entry, in order: the failure's, and also
  // those of a log file that could not be written or a compression that failed.
  std::vector<std::string> reported_errors;
  std::string server;  // as attached: "localhost" for an entry without ServerName
  std::string database;
  std::vector<BackupFileOutcome> files;  // empty when the entry failed before naming them
  std::string log_file;                  // empty when the entry had none
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

// Backs up the entry `name` (already laid over "Defaults", due and usable), naming
// its files from locations. Reports "Backing up entry ..." and its files as info,
// and every error as it happens; the failure that ends the entry as "An unexpected
// error occurred while backing up entry ...". Raises nothing but what the reporter's
// callbacks raise.
// policy and settings carry the opt-in keys (compression format, level and
// threads, fetching); their defaults give the classic backup's files and messages.
// A compressed backup on this machine is compressed while the server writes it, into a
// hidden temporary file renamed into place once complete; the uncompressed file goes
// only then. When the backup's name is taken before it starts (the server will
// overwrite that file in place, so it cannot be followed) the finished file is
// compressed instead. A compression format or level the entry cannot have is reported
// as an error and the backup is made all the same, left uncompressed.
EntryOutcome BackUpEntry(const std::string& name, const BackupEntry& entry,
                         const EntryPolicy& policy, const RoundSettings& settings,
                         const BackupLocations& locations, const EntryReporter& reporter);

// "localhost" in any letter case: the server writes its files on this machine.
bool IsLocalServer(const std::string& server);

}  // namespace tarnby
