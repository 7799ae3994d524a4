// Restoring a backup into a new database through a server's service manager,
// validating a database fully and dropping one: the work that backup
// verification and "tarnby --restore" share. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/client_library.h"
#include "backup/service_requests.h"

namespace tarnby {

struct RestoreProgress {
  uint64_t file_bytes_read = 0;  // of the backup file as it lies on disk
  uint64_t file_size = 0;
  uint64_t bytes_sent = 0;  // of the plain backup, to the server
};
using RestoreProgressCallback = std::function<void(const RestoreProgress& progress)>;

// Where a restore goes: a database path on server ("host", or "host/port";
// "localhost" for this machine's server).
struct RestoreTarget {
  std::string server;
  std::string database;
  ServiceCredentials credentials;
  // Overwrite an existing database; otherwise the server refuses one.
  bool replace = false;
};

// Streams backup_file, a file on this machine (plain, ".gz" or ".zst",
// decompressed on the fly), through the service connection into the target.
// progress, when set, is called after each piece sent. Raises ServiceError with
// the server's text, FileOpenError, CompressionError or OsError for the file.
// started, when given, is set once the server has begun the restore (and so may
// have created the database).
void RestoreLocalBackup(const ClientLibrary& library, const std::string& backup_file,
                        const RestoreTarget& target, const RestoreProgressCallback& progress = {},
                        bool* started = nullptr);

// The server restores its own backup file(s) into the target. Raises ServiceError.
void RestoreServerBackup(const ClientLibrary& library, const std::vector<std::string>& files,
                         const RestoreTarget& target, bool* started = nullptr);

// Validates every page and record of the database; raises ServiceError with the
// server's text (its error, or the problems it listed) when anything is wrong.
void ValidateDatabase(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const std::string& database);

// Attaches to the database and drops it. A restore that failed a moment ago may
// still hold its database shut down while it ends; that is waited for, up to
// half a minute. Raises ServiceError.
void DropDatabase(const ClientLibrary& library, const std::string& server,
                  const ServiceCredentials& credentials, const std::string& database);

// True for the server's refusal to restore over an existing database.
bool IsDatabaseExistsError(const std::string& message);

}  // namespace tarnby
