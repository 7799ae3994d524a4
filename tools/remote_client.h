// The remote administration protocol's commands as typed calls: builds each
// command line, checks each reply. Borrows the connection; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/protocol_client.h"

namespace tarnby {

// A value the protocol cannot carry.
class ValueRefusedError : public Error {
 public:
  using Error::Error;
};
// A reply that reports failure.
class CommandFailedError : public Error {
 public:
  using Error::Error;
};

// One backup entry as it travels at protocol level 2 (ten fields).
struct RemoteEntry {
  std::string server_name;
  std::string path;
  std::string backup_file;
  std::string user_name;
  std::string password;
  std::string log_file;
  std::string options;  // comma list of option names
  bool skip = false;
  bool compress = false;
  int days_of_week = 0;  // 0..255
};

struct RemoteDefaults {
  std::string backup_dir;
  std::string log_dir;
  std::string backup_extension;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct HandshakeReply {
  int level = 0;
  std::string server_name;
};

// One catalog row as HISTORY sends it: times in UTC as "yyyy-mm-ddThh:mm:ssZ",
// empty when not (yet) known, like the sizes.
struct HistoryRow {
  std::string entry;
  int64_t id = 0;
  std::string started, ended;
  std::string result;  // running, ok, failed, terminated
  std::string server, database;
  std::string backup_file;
  std::optional<int64_t> backup_size;
  std::string compressed_file;
  std::optional<int64_t> compressed_size;
  std::string log_file;
  std::string verification;  // none, ok, failed
  std::string verified_at, deleted_at;
  std::string error, verify_message;
};

// A HISTORY reply row -> its fields, "%XX" decoded; throws ProtocolError.
HistoryRow ParseHistoryRow(const std::string& line);

enum class DaemonControl { kStop, kPause, kContinue, kReload };

// Why a value cannot travel as one field or parameter, or "" when it can:
// fields are cut at "*", trimmed of blanks and control characters at both
// ends, and lines end at a line feed.
std::string WireValueProblem(const std::string& value);

// The ten fields of an entry as WRITECONFIG takes them (empty ones as one blank).
std::string WriteConfigLine(const std::string& name, const RemoteEntry& entry);
std::string WriteDefaultsLine(const RemoteDefaults& defaults);
// The BackupDir that WriteDefaultsLine sends for backup_dir: an empty one would
// vanish on the service's side and travels as the daemon's built-in "/tmp/".
std::string TravellingBackupDir(const std::string& backup_dir);

class RemoteClient {
 public:
  static constexpr int kProtocolLevel = 2;
  static constexpr size_t kMaxLineBytes = 16383;  // the service's limit, CR excluded

  explicit RemoteClient(ProtocolClient& connection) : connection_(connection) {}

  // HANDSHAKE*2; fails when the service speaks a lower level.
  HandshakeReply Handshake();
  std::string Status();
  std::vector<std::string> EnumEntries();
  RemoteEntry ReadConfig(const std::string& name);
  void WriteConfig(const std::string& name, const RemoteEntry& entry);
  void DeleteEntry(const std::string& name);
  RemoteDefaults ReadDefaults();
  void WriteDefaults(const RemoteDefaults& defaults);
  // The newest catalog rows of entry (every entry when name is empty), at most
  // limit of each (0: the service's default). Throws CommandFailedError when
  // the service cannot read its catalog.
  std::vector<HistoryRow> History(const std::string& name, int limit);
  // The control commands answer nothing on success and close the connection
  // on failure, so a status query after them tells the two apart.
  void Control(DaemonControl command);

 private:
  // Sends HANDSHAKE*2 and the line back to back: the protocol level is shared
  // by every client of the service, so it is set right before it matters.
  std::vector<std::string> RequestAtLevel2(const std::string& line);
  void CheckLine(const std::string& line);

  ProtocolClient& connection_;
};

}  // namespace tarnby
