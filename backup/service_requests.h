// The bytes this program sends to a database server's service manager: the attach
// block and the start request of each action, built from plain records. Pure
// functions of their arguments; any thread.
//
// Each action gets a record and a builder here (backup, restore, full validation;
// a backup streamed to the client follows the same pattern), and ServiceManager
// sends what they build.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnby {

// Wire values of the Services API: parameter block items and query items, used by
// the builders and by ServiceManager's queries.
namespace spb {
inline constexpr char kVersion = 2;
inline constexpr char kCurrentVersion = 2;
inline constexpr char kUserName = 28;
inline constexpr char kPassword = 29;

inline constexpr char kActionBackup = 1;
inline constexpr char kActionRestore = 2;
inline constexpr char kActionRepair = 3;
inline constexpr char kBackupFile = 5;
inline constexpr char kBackupFactor = 6;
inline constexpr char kBackupLength = 7;
inline constexpr char kDatabaseName = 106;
inline constexpr char kVerbose = 107;
inline constexpr char kOptions = 108;

// Bits of the restore's and the repair's options words.
inline constexpr uint32_t kRestoreReplace = 0x1000;
inline constexpr uint32_t kRestoreCreate = 0x2000;
inline constexpr uint32_t kRepairValidateDatabase = 0x01;
inline constexpr uint32_t kRepairFull = 0x80;

// The database parameter block of an attach: version, user name, password.
inline constexpr char kDatabaseBlockVersion = 1;
inline constexpr char kDatabaseUserName = 28;
inline constexpr char kDatabasePassword = 29;

// Query items and reply markers.
inline constexpr char kInfoEnd = 1;
inline constexpr char kInfoTruncated = 2;
inline constexpr char kInfoDataNotReady = 4;
inline constexpr char kInfoLine = 62;
inline constexpr char kInfoToEof = 63;
inline constexpr char kInfoTimeout = 64;
inline constexpr char kInfoRunning = 67;
// Asked for: how many bytes of input the action wants next. Sent: those bytes, as
// a kInfoLine item of the next query's send block (an empty one ends the input).
inline constexpr char kInfoStdin = 78;
}  // namespace spb

// The longest block, request or item value a 2-byte length can carry.
inline constexpr size_t kMaxServiceBlockLength = 65535;

// Who logs in to the service manager. An empty field is left out of the block.
struct ServiceCredentials {
  std::string user_name;
  std::string password;
};

// 2, 2, then for the user name and the password (when not empty) the item code,
// one length byte and the text. Raises ClientLibraryError for a field longer than
// 255 bytes, which one length byte cannot carry.
std::string BuildAttachBlock(const ServiceCredentials& credentials);

// The same credentials as the parameter block of a database attach: 1, then the
// user name and the password like BuildAttachBlock's.
std::string BuildDatabaseAttachBlock(const ServiceCredentials& credentials);

// The bits of a backup's options word, in bit order (IgnoreChecksums is 0x01).
enum class BackupRequestOption {
  kIgnoreChecksums,
  kIgnoreLimbo,
  kMetadataOnly,
  kNoGarbageCollection,
  kOldMetadataDesc,
  kNonTransportable,
  kConvertExtTables,
};
using BackupRequestOptions = std::set<BackupRequestOption>;

// The options word of a backup request.
uint32_t BackupOptionsWord(const BackupRequestOptions& options);

// One file of a backup as the server names it. A backup split over several files
// gives each but the last its length in bytes.
struct BackupFileSpec {
  std::string path;
  std::optional<uint32_t> length = std::nullopt;
};

// The backup action: the database on the server, backup file(s) written there.
struct BackupRequest {
  std::string database;
  std::vector<BackupFileSpec> files;  // those with a blank path are left out
  BackupRequestOptions options;
  bool verbose = false;     // the server reports its progress as output lines
  int blocking_factor = 0;  // sent when above 0
};

// Action code, database name, options word, the verbose flag, the blocking factor
// and the files. Raises ClientLibraryError "start Parameters missing or incorrect"
// without a database, and for an item too long for its 2-byte length.
std::string BuildBackupRequest(const BackupRequest& request);

// The backup file name that makes the server send the backup through the service
// connection, read with spb::kInfoToEof queries.
inline constexpr char kBackupToClientFile[] = "stdout";

// The backup action streamed to the client: database, options and the file
// kBackupToClientFile; request's files, verbose flag and blocking factor are not
// sent (progress lines would be mixed into the backup's bytes). Raises as
// BuildBackupRequest.
std::string BuildBackupToClientRequest(const BackupRequest& request);

// The backup file name that makes the restore action read the backup through the
// service connection (ServiceManager::RunAction's input) instead of a file.
inline constexpr char kRestoreFromInput[] = "stdin";

// The restore action: backup file(s) on the server (or kRestoreFromInput) into a
// database the server creates.
struct RestoreRequest {
  std::vector<std::string> files;  // those with a blank path are left out
  std::string database;
  // Overwrite an existing database; otherwise the server refuses one that exists.
  bool replace = false;
  bool verbose = false;
};

// Action code, the files, the database name, the options word (create or
// replace) and the verbose flag. Raises ClientLibraryError "start Parameters
// missing or incorrect" without a database or a file, and for an item too long
// for its 2-byte length.
std::string BuildRestoreRequest(const RestoreRequest& request);

// The repair action validating every page and record of database (the server's
// full validation); it reports what it finds wrong as output lines or as the
// action's error. Raises like BuildRestoreRequest without a database.
std::string BuildValidateRequest(const std::string& database);

}  // namespace tarnby
