// Fetching an entry's backup onto this machine, whichever server holds the database:
// gbak runs here as a child process, reads the database over a remote attachment and
// writes the backup to its standard output, which is compressed on the fly (or stored
// as it comes) into a hidden temporary file renamed into place only once complete.
// Where gbak is missing, the server's service manager streams the backup to us
// instead (slower: about a kilobyte per round trip). Runs on the round's thread; no
// state is kept between calls, so separate threads may fetch separate entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/client_library.h"
#include "backup/compressor.h"
#include "backup/entry_backup.h"
#include "backup/service_requests.h"
#include "common/error.h"
#include "config/backup_policy.h"

namespace tarnby {

// A fetch that did not produce a backup: gbak's own error text, or how it ended.
class FetchError : public Error {
 public:
  using Error::Error;
};

struct FetchRequest {
  std::string server;  // "localhost", a host name or address, "host/port"
  std::string database;
  ServiceCredentials credentials;
  BackupRequestOptions options;
  bool verbose = false;  // progress lines go to the output callback
  std::string target;    // the file on this machine that receives the backup
  std::optional<CompressionSettings> compression;  // nullopt: stored as it comes
};

struct FetchResult {
  uint64_t backup_bytes = 0;  // as gbak wrote them
  uint64_t file_bytes = 0;    // as stored in target
};

// Receives each line of gbak's messages (or a note about the service stream).
using FetchOutput = std::function<void(const std::string& line)>;

// The gbak to run: $TARNBY_GBAK when set (an empty value or a file that is not
// executable means none, which tests use to force the service stream), else "gbak"
// found in PATH, else /usr/bin/gbak. Empty when there is none.
std::string FindGbak();

// gbak's command line: backup, verbose when asked, the options' switches, the
// database as "SERVER:PATH" and "stdout". Never the credentials: they go through
// GbakEnvironment, out of sight of ps.
std::vector<std::string> GbakArguments(const std::string& gbak, const FetchRequest& request);
// "ISC_USER=..." and "ISC_PASSWORD=..." for the fields that are set.
std::vector<std::string> GbakEnvironment(const ServiceCredentials& credentials);

// Writes the backup of request.database to request.target with gbak when gbak names
// one, else through library's service manager. On any failure target is left as it
// was, the temporary file is removed and gbak (if started) is killed and reaped.
// Raises FetchError, ServiceError, CompressionError or OsError.
FetchResult FetchBackup(const FetchRequest& request, const std::string& gbak,
                        const ClientLibrary& library, const FetchOutput& output);

// One reply of the service's to-end-of-file query: the bytes it carries, and whether
// the stream has ended. Raises ClientLibraryError "Unexpected Output buffer value"
// for a reply of another shape.
struct StreamReply {
  std::string_view data;
  bool ended = false;
};
StreamReply ParseStreamReply(std::string_view reply);

// The entry's part of a fetch: request.files[0] (the only file; a backup split over
// several files is refused) becomes the plain file on this machine, or its compressed
// copy when compression is given. Fills files with its names and sizes; output ends with an empty
// line when verbose, like the server's own output. Raises what ends the entry.
void FetchEntryBackup(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const BackupRequest& request,
                      const std::optional<CompressionSettings>& compression,
                      const FetchOutput& output, std::vector<BackupFileOutcome>& files);

}  // namespace tarnby
