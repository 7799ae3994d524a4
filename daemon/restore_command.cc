/*
 * Runs the restore command. CheckUsage turns the command line into a RestoreJob: it checks the
 * switches and the backup file, then fills in the server and credentials from the --to host, a
 * configuration entry read over Defaults, or ISC_USER and ISC_PASSWORD. RunRestoreCommand hands
 * the job to RestoreLocalBackup with a ProgressLine callback. Any checking exception ends with
 * exit code 2, and any restore exception ends with 1. After a failure without --replace, it drops
 * the partial database. IsRestoreCommand and ParseRestoreDestination are plain string checks that
 * sit beside it.
 */
#include "daemon/restore_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backup/client_library.h"
#include "backup/restore_backup.h"
#include "backup/service_error.h"
#include "common/error.h"
#include "common/local_time.h"
#include "config/backup_config.h"
#include "config/locations.h"

namespace tarnby {
namespace {

// Exit codes returned by RunRestoreCommand; 2 belongs to errors found while checking the command
// line, before the server is contacted.
constexpr int kRestored = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// A usage error: what is wrong, then how the command is used.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Printed after the message of every usage error, so each exit with code 2 also shows the syntax.
const char kRestoreUsage[] =
    "Usage: tarnby --restore FILE --to [HOST:]DATABASE [--entry NAME] [--replace]\n";

// Case-insensitive comparison byte by byte; strings of different length never match, and the
// unsigned char casts keep bytes above 127 out of tolower's negative range.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
         });
}

// An unset variable reads as empty, the same as one set to nothing.
std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// The entry laid over "Defaults" as the round reads it; "Defaults" alone without
// a name; nothing when there is no configuration file and no name was asked for.
BackupEntry ReadCredentialsEntry(const std::string& name) {
  BackupEntry entry;
  const std::string config = GetConfigFileName();
  // Without a configuration file the default-constructed entry is returned, leaving server and
  // user name to --to and the environment; asking for an entry then is a usage error.
  if (access(config.c_str(), F_OK) != 0) {
    if (!name.empty())
      throw UsageError(Format("There is no configuration file %s to read entry \"%s\" from",
                              config.c_str(), name.c_str()));
    return entry;
  }
  try {
    // Read into the same object that the named entry is read into next; the tests show an entry's
    // Password taking over while UserName from Defaults remains.
    ReadBackupEntry("Defaults", entry);
    if (name.empty()) return entry;
    std::vector<std::string> names;
    ReadBackupNames(names);
    // Names match case-insensitively, and the spelling found in the file (*found) is what gets
    // read, not the one typed on the command line.
    auto found = std::find_if(names.begin(), names.end(),
                              [&](const std::string& each) { return SameName(each, name); });
    if (found == names.end())
      throw UsageError(Format("There is no entry \"%s\" in %s", name.c_str(), config.c_str()));
    ReadBackupEntry(*found, entry);
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& error) {
    throw UsageError(error.what());
  }
  return entry;
}

// Decimal megabytes to one place: 2500000 bytes gives "2.5 MB".
std::string Megabytes(uint64_t bytes) { return Format("%.1f MB", bytes / 1e6); }

// One line on a terminal, rewritten in place at most a few times a second.
class ProgressLine {
 public:
  // Enabled only when stderr is a terminal; otherwise every call returns at once, so redirected
  // stderr gets no progress text.
  ProgressLine() : enabled_(isatty(STDERR_FILENO) == 1) {}

  void Show(const RestoreProgress& progress, bool final = false) {
    if (!enabled_) return;
    last_progress_ = progress;
    const auto now = std::chrono::steady_clock::now();
    // At most one redraw per 250 ms, except for the final call; last_ starts at the clock's epoch,
    // so the first update always draws.
    if (!final && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The percentage follows bytes read from the file, not bytes sent: 3 MB read of a 12 MB file
    // gives 25, capped at 100, and an empty file counts as 100.
    const int percent =
        progress.file_size == 0
            ? 100
            : static_cast<int>(std::min<uint64_t>(100, progress.file_bytes_read * 100 /
                                                           progress.file_size));
    // Average since the ProgressLine was made, not over the last interval; zero elapsed seconds
    // gives 0 instead of a division by zero.
    const double rate = seconds > 0 ? progress.bytes_sent / seconds : 0;
    // The leading \r returns to the start of the line, and the trailing spaces cover what a longer
    // previous text left behind.
    fprintf(stderr, "\rSent %s (%d%% of the file), %s/s   ", Megabytes(progress.bytes_sent).c_str(),
            percent, Megabytes(static_cast<uint64_t>(rate)).c_str());
    shown_ = true;
  }
  // Ends the line with the last figures.
  void Finish() {
    // Nothing was drawn (not a terminal, or no progress reported), so there is no line to end.
    if (!shown_) return;
    // A copy, so Show's argument does not refer to the member it assigns.
    const RestoreProgress last = last_progress_;
    Show(last, true);
    fputc('\n', stderr);
  }

 private:
  bool enabled_;
  bool shown_ = false;
  // Kept even for throttled updates, so Finish redraws the figures actually reached.
  RestoreProgress last_progress_;
  // Rates are measured from construction.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

// What an accepted command line resolves to: the local backup file, and the server, database,
// replace flag and credentials to restore with.
struct RestoreJob {
  std::string file;
  RestoreTarget target;
};

RestoreJob CheckUsage(const CommandLine& command_line) {
  // Errors already found by the command-line parser come first, so "needs a value" wins over any
  // restore-specific check.
  if (!command_line.usage_error.empty()) throw UsageError(command_line.usage_error);
  if (command_line.now || command_line.status || command_line.check)
    throw UsageError("--restore cannot be combined with --now, --status or --check");
  // Either switch alone makes IsRestoreCommand true, so each missing half is reported here with
  // its own message.
  if (command_line.restore.empty()) throw UsageError("--to needs --restore FILE");
  if (command_line.restore_to.empty())
    throw UsageError("--restore needs --to [HOST:]DATABASE, the database to create");
  // stat follows symbolic links, so a link to a regular file is accepted; a directory fails
  // S_ISREG below.
  struct stat info;
  if (stat(command_line.restore.c_str(), &info) != 0)
    throw UsageError(FileOpenErrorMessage(command_line.restore, errno));
  if (!S_ISREG(info.st_mode))
    throw UsageError(Format("%s is not a backup file", command_line.restore.c_str()));

  RestoreJob job;
  job.file = command_line.restore;
  const RestoreDestination destination = ParseRestoreDestination(command_line.restore_to);
  // "db1:" with nothing after the colon leaves an empty database name and stops here.
  if (destination.database.empty()) throw UsageError("--to names no database");
  // Read only after the file and destination checks; a missing configuration file matters only
  // when --entry was given.
  const BackupEntry entry = ReadCredentialsEntry(command_line.entry);
  job.target.database = destination.database;
  job.target.server = destination.server;
  // Server precedence: the host in --to, then the entry's ServerName, then localhost.
  if (job.target.server.empty()) job.target.server = entry.server_name;
  if (job.target.server.empty()) job.target.server = "localhost";
  job.target.replace = command_line.replace;
  // User name and password travel as a pair from whichever source has a user name; an entry
  // without one falls back to both environment variables.
  if (!entry.user_name.empty()) {
    job.target.credentials = {entry.user_name, entry.password};
  } else {
    job.target.credentials = {Environment("ISC_USER"), Environment("ISC_PASSWORD")};
  }
  // An empty password is allowed; only a missing user name stops the job before any connection.
  if (job.target.credentials.user_name.empty())
    throw UsageError(
        "No user name to log in with: name an entry (--entry NAME), set UserName in "
        "[Defaults] or set ISC_USER and ISC_PASSWORD");
  return job;
}

}  // namespace

bool IsRestoreCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // -c and -p consume the next argument, so "-c --restore" names a configuration file and is no
    // restore request; a trailing -c simply ends the loop.
    if (args[i] == "-c" || args[i] == "-p") {
      ++i;  // a file name, whatever it looks like
    } else if (args[i] == "--restore" || args[i] == "--to") {
      return true;
    }
  }
  return false;
}

RestoreDestination ParseRestoreDestination(const std::string& text) {
  const size_t colon = text.find(':');
  // "C:\..." and "/path:with:colons" name no host.
  if (colon == std::string::npos || colon <= 1 || text[0] == '/') return {"", text};
  // Only the first colon splits: "db1:C:\data" gives db1 and "C:\data", and a colon at position 0
  // or 1 keeps the whole text as the database.
  return {text.substr(0, colon), text.substr(colon + 1)};
}

int RunRestoreCommand(const CommandLine& command_line) {
  RestoreJob job;
  try {
    // Any exception while checking, not only UsageError, becomes exit code 2 with the usage text.
    job = CheckUsage(command_line);
  } catch (const std::exception& error) {
    fprintf(stderr, "tarnby: %s\n%s", error.what(), kRestoreUsage);
    return kUsageError;
  }

  // Shown as server:database, e.g. "localhost:/data/x.fdb" when neither --to nor the entry named a
  // host.
  const std::string where = job.target.server + ":" + job.target.database;
  const auto start = std::chrono::steady_clock::now();
  ProgressLine progress;
  // Set by RestoreLocalBackup through the pointer; after a failure it decides whether a partial
  // database may need dropping.
  bool started = false;
  try {
    RestoreLocalBackup(
        CheckClientLibrary(), job.file, job.target,
        [&progress](const RestoreProgress& state) { progress.Show(state); }, &started);
  } catch (const std::exception& error) {
    // Ends the progress line first, so the error starts on a line of its own.
    progress.Finish();
    const std::string text = error.what();
    // Judged from the server's error text; with --replace an existing database is expected, so the
    // check is skipped.
    const bool exists = !job.target.replace && IsDatabaseExistsError(text);
    // A restore that failed half-way leaves a partial database, which is dropped only
    // when it cannot be anything else: without --replace a database that was there
    // before is refused. With --replace whatever is there is left to the administrator
    // (the server removes the database it replaces as the restore begins, but a
    // failure before that leaves it whole).
    if (started && !exists && !job.target.replace) {
      try {
        DropDatabase(CheckClientLibrary(), job.target.server, job.target.credentials,
                     job.target.database);
      } catch (const std::exception&) {
        // Nothing was created, or nothing can be done about it from here.
      }
    }
    if (exists)
      fprintf(stderr,
              "tarnby: The database %s already exists; nothing was restored. Add --replace to "
              "overwrite it.\n%s\n",
              where.c_str(), text.c_str());
    else if (started && job.target.replace)
      fprintf(stderr,
              "tarnby: Could not restore %s into %s: %s\nWith --replace the server removes the "
              "database it replaces as the restore begins: check what is left there.\n",
              job.file.c_str(), where.c_str(), text.c_str());
    else
      fprintf(stderr, "tarnby: Could not restore %s into %s: %s\n", job.file.c_str(),
              where.c_str(), text.c_str());
    return kFailed;
  }
  progress.Finish();
  printf("Restored %s into %s in %s.\n", job.file.c_str(), where.c_str(),
         FormatHms(std::chrono::steady_clock::now() - start).c_str());
  // Flushed so the final line is out before the process exits, whatever stdout's buffering.
  fflush(stdout);
  return kRestored;
}

}  // namespace tarnby
