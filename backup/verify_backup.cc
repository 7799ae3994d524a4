#include "backup/verify_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "backup/client_library.h"
#include "backup/restore_backup.h"
#include "backup/service_error.h"

namespace tarnby {
namespace {

bool LocalFileExists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Letters, digits, '-' and '_' of the entry name; the rest becomes '_', so the
// scratch name is a plain file name whatever the entry is called.
std::string FileNamePart(const std::string& name) {
  std::string part;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_';
    part += plain ? c : '_';
  }
  return part.substr(0, 64);
}

}  // namespace

std::string ScratchDatabasePath(const std::string& name, const std::string& verify_dir,
                                bool local_server) {
  static std::atomic<unsigned> counter{0};
  std::string dir = verify_dir.empty() ? "/tmp/" : verify_dir;
  if (dir.back() != '/') dir += '/';
  const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  while (true) {
    const std::string path = Format("%starnby-verify-%s-%d-%lld-%u.fdb", dir.c_str(),
                                    FileNamePart(name).c_str(), static_cast<int>(getpid()),
                                    now_ms, counter++);
    // A remote server's files cannot be looked at from here; the restore's
    // create (never replace) refuses an existing one there.
    if (!local_server || access(path.c_str(), F_OK) != 0) return path;
  }
}

VerifyOutcome VerifyBackup(const std::string& name, const BackupEntry& entry,
                           const EntryPolicy& policy, const EntryOutcome& outcome) {
  VerifyOutcome result;
  std::string server = policy.verify_server;
  if (server.empty()) server = outcome.server;
  if (server.empty()) server = entry.server_name.empty() ? "localhost" : entry.server_name;
  RestoreTarget target;
  target.server = server;
  target.database = ScratchDatabasePath(name, policy.verify_dir, IsLocalServer(server));
  target.credentials = {entry.user_name, entry.password};

  // A single backup file found on this machine is streamed; otherwise the server
  // reads its own files, as it wrote them.
  std::string local_file;
  if (outcome.files.size() == 1) {
    const BackupFileOutcome& file = outcome.files.front();
    if (LocalFileExists(file.compressed_path))
      local_file = file.compressed_path;
    else if (LocalFileExists(file.path))
      local_file = file.path;
  }

  const auto start = std::chrono::steady_clock::now();
  bool started = false;  // the server began the restore, so it may have made the database
  bool restored = false;
  try {
    const ClientLibrary& library = CheckClientLibrary();
    try {
      if (!local_file.empty()) {
        RestoreLocalBackup(library, local_file, target, {}, &started);
      } else {
        std::vector<std::string> files;
        for (const BackupFileOutcome& file : outcome.files) files.push_back(file.path);
        if (files.empty()) throw Error("The backup names no file to restore");
        RestoreServerBackup(library, files, target, &started);
      }
      restored = true;
      ValidateDatabase(library, target.server, target.credentials, target.database);
      result.ok = true;
    } catch (const std::exception& error) {
      result.error = error.what();
    }
    // Dropped also after a failure: a failed restore may leave a partial database.
    // One that existed before is never ours to drop.
    if (restored || (started && !IsDatabaseExistsError(result.error))) {
      try {
        DropDatabase(library, target.server, target.credentials, target.database);
      } catch (const std::exception& error) {
        // After a failed restore there may be nothing to drop.
        if (restored) {
          if (result.ok) result.error = Format("The scratch database %s could not be dropped: %s",
                                               target.database.c_str(), error.what());
          result.ok = false;
        }
      }
    }
  } catch (const std::exception& error) {
    result.ok = false;
    result.error = error.what();
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace tarnby
