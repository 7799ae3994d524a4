/*
 * Restores a backup into a database through the server's service manager, validates a database and
 * drops one. Each service operation builds its request, opens a ServiceManager, starts it, runs
 * the action loop until the server has no more to say, and then detaches. A local restore feeds
 * the backup file to the server through the loop's input callback and reports progress after each
 * piece. Validation collects the server's output lines and fails if there are any. Dropping
 * attaches through the client library directly, and it retries while the error code is
 * kDatabaseShutdown.
 */
#include "backup/restore_backup.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "backup/backup_reader.h"
#include "backup/service_error.h"
#include "backup/service_manager.h"

namespace tarnby {

void RestoreLocalBackup(const ClientLibrary& library, const std::string& backup_file,
                        const RestoreTarget& target, const RestoreProgressCallback& progress,
                        bool* started) {
  // Opened first: a missing or unreadable file is told before the server is asked.
  BackupReader reader(backup_file);
  RestoreRequest request;
  // With kRestoreFromInput as the only file, the server takes the backup from what the action loop
  // sends rather than from a file of its own.
  request.files = {kRestoreFromInput};
  request.database = target.database;
  request.replace = target.replace;
  ServiceManager service(library, target.server, target.credentials);
  service.Start(BuildRestoreRequest(request));
  // Set only once Start has returned, so when Start throws, *started keeps whatever the caller put
  // there.
  if (started) *started = true;
  RestoreProgress state;
  state.file_size = reader.FileSize();
  // Without verbose the restore says nothing; what goes wrong comes as its error.
  service.RunAction(
      [&](char* buffer, size_t size) {
        // Returning 0 hands the server an empty piece, which ends the input once the file is
        // exhausted.
        const size_t got = reader.Read(buffer, size);
        state.bytes_sent += got;
        // This is the position in the file on disk, which for a compressed backup trails
        // bytes_sent.
        state.file_bytes_read = reader.FileBytesRead();
        if (progress) progress(state);
        return got;
      },
      nullptr);
  service.Detach();
}

void RestoreServerBackup(const ClientLibrary& library, const std::vector<std::string>& files,
                         const RestoreTarget& target, bool* started) {
  RestoreRequest request;
  request.files = files;
  request.database = target.database;
  request.replace = target.replace;
  ServiceManager service(library, target.server, target.credentials);
  service.Start(BuildRestoreRequest(request));
  if (started) *started = true;
  service.RunAction(nullptr, nullptr);
  service.Detach();
}

void ValidateDatabase(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const std::string& database) {
  ServiceManager service(library, server, credentials);
  service.Start(BuildValidateRequest(database));
  std::vector<std::string> lines;
  service.RunAction(nullptr, [&lines](const std::string& line) { lines.push_back(line); });
  service.Detach();
  // A clean database gives no output at all; anything said is a problem found.
  if (!lines.empty()) throw ServerError(JoinStatusTexts(lines), 0, 0);
}

namespace {

void DropOnce(const ClientLibrary& library, const std::string& server,
              const ServiceCredentials& credentials, const std::string& database) {
  // For example, server "db1" and database "/tmp/s.fdb" give "db1:/tmp/s.fdb". An empty server
  // gives the path alone.
  const std::string name = server.empty() ? database : server + ":" + database;
  const std::string block = BuildDatabaseAttachBlock(credentials);
  // Both lengths are passed below as short, and 32767 is the largest a short holds.
  if (name.size() > 32767 || block.size() > 32767)
    throw ClientLibraryError(Format("The database name %s is too long", name.c_str()));
  IscDbHandle handle = 0;
  if (library.Api().isc_attach_database(StatusVector(), static_cast<short>(name.size()),
                                        name.c_str(), &handle, static_cast<short>(block.size()),
                                        block.data()) != 0)
    library.RaiseStatusError();
  if (library.Api().isc_drop_database(StatusVector(), &handle) != 0) {
    // The attachment stays when the drop fails; it is let go before the error is told.
    std::vector<IscStatus> saved(StatusVector(), StatusVector() + kStatusVectorLength);
    // Detach writes into its own vector so that the saved drop status, copied back next, is the
    // error that gets raised.
    IscStatus detach_status[kStatusVectorLength] = {};
    library.Api().isc_detach_database(detach_status, &handle);
    std::copy(saved.begin(), saved.end(), StatusVector());
    library.RaiseStatusError();
  }
}

}  // namespace

void DropDatabase(const ClientLibrary& library, const std::string& server,
                  const ServiceCredentials& credentials, const std::string& database) {
  static constexpr IscStatus kDatabaseShutdown = 335544528;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pause = std::chrono::milliseconds(50);
  // Only a ServerError carrying kDatabaseShutdown is retried, and only until the deadline.
  // Anything else propagates at once.
  while (true) {
    try {
      DropOnce(library, server, credentials, database);
      return;
    } catch (const ServerError& error) {
      if (error.StatusCode() != kDatabaseShutdown || std::chrono::steady_clock::now() > give_up)
        throw;
    }
    std::this_thread::sleep_for(pause);
    // The waits go 50, 100, 200, 400, 800 ms, then 1000 ms each time.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

bool IsDatabaseExistsError(const std::string& message) {
  // This is a plain substring test on the server's text.
  return message.find("already exists") != std::string::npos;
}

}  // namespace tarnby
