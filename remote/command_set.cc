/*
 * Implements the remote protocol's commands on top of one CommandServer. The constructor binds
 * each command word to a member function through a handler that captures this, which is why the
 * server member must stop before the rest of the object goes. Handlers read parameters through
 * Param, and Param throws ListError on a short list. An exception that leaves a handler closes the
 * connection without a reply, while CANCEL or ERROR lines answer the failures a command chooses to
 * report. HISTORY opens the backup catalog read-only on each request and turns each attempt into
 * one '*'-separated row. The only state that connections share is the client protocol version set
 * by HANDSHAKE, and it decides whether entries carry nine fields or ten.
 */
#include "remote/command_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "common/local_time.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"
#include "remote/daemon_control.h"
#include "remote/decimal_text.h"
#include "remote/param_splitter.h"

namespace tarnby {
namespace {

// A command with fewer parameters than it reads.
class ListError : public Error {
 public:
  using Error::Error;
};

// The parameter at index, or ListError as for any list read past its end.
const std::string& Param(const CommandContext& command, size_t index) {
  // The message names the first missing index. WRITEDEFAULTS with three parameters fails at index
  // 3 with "List index out of bounds (3)".
  if (index >= command.params.size())
    throw ListError(Format("List index out of bounds (%zu)", index));
  return command.params[index];
}

// Characters from..from+count-1 (1-based) as far as the text reaches.
std::string Copy(const std::string& text, size_t from, size_t count) {
  // A start past the end gives an empty string rather than throwing. With "2330", Copy(time, 5, 2)
  // starts at index 4, which equals the size, so the result is empty; Copy(time, 3, 2) gives "30".
  return from - 1 < text.size() ? text.substr(from - 1, count) : std::string();
}

std::string HostName() {
  // The buffer is zeroed and at most 254 bytes are written, so a terminating zero remains even if
  // gethostname truncates without one.
  char name[255] = {};
  // On failure the HANDSHAKE reply carries "servername=" with nothing after it.
  if (gethostname(name, 254) != 0) return "";
  return name;
}

const char* Flag(bool on) { return on ? "1" : "0"; }

// A field of a HISTORY row: "%", "*" and control characters as %XX, so that
// any text (an error message, a file name) stays inside its field and its line.
std::string RowField(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // '*' is the row separator, and '%' must be escaped so that a decoder can tell escapes from
    // text. For example, "I/O error\r\nfor *.fbk at 100%" becomes "I/O error%0D%0Afor %2A.fbk at
    // 100%25".
    if (c == '%' || c == '*' || c < 32 || c == 127)
      out += Format("%%%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// UTC, so the client's time zone does not matter.
std::string RowTime(std::optional<CatalogTime> t) { return t ? FormatUtc(*t) : ""; }

std::string RowNumber(std::optional<int64_t> value) { return value ? std::to_string(*value) : ""; }

std::string HistoryRow(const Attempt& a) {
  // There are seventeen fields in a fixed order that clients read by position. An absent time or
  // size becomes an empty field, so a row keeps its field count. The id and the result and
  // verification names are not escaped.
  const std::string fields[] = {RowField(a.entry),
                                std::to_string(a.id),
                                RowTime(a.started),
                                RowTime(a.ended),
                                AttemptResultName(a.result),
                                RowField(a.server),
                                RowField(a.database),
                                RowField(a.backup_file),
                                RowNumber(a.backup_size),
                                RowField(a.compressed_file),
                                RowNumber(a.compressed_size),
                                RowField(a.log_file),
                                VerifyResultName(a.verification),
                                RowTime(a.verified_at),
                                RowTime(a.deleted_at),
                                RowField(a.error),
                                RowField(a.verify_message)};
  std::string row = fields[0];
  // Fields are joined with a '*' between each pair, with none at either end. Empty trailing fields
  // therefore show as runs of '*' at the end of the row.
  for (size_t i = 1; i < std::size(fields); ++i) row += "*" + fields[i];
  return row;
}

// An error text on one reply line.
std::string OneLine(std::string text) {
  // Control characters are replaced by spaces rather than escaped, because an ERROR reply is read
  // as plain text. A CR or LF left in the text would end the reply line early.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return text;
}

}  // namespace

bool IsPlainConfigText(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return false;
  return true;
}

bool IsWritableEntryName(std::string_view name) {
  // A '[' or ']' would break the section header, and an '=' would make the name read as a key
  // line.
  return !name.empty() && IsPlainConfigText(name) &&
         name.find_first_of("[]=") == std::string_view::npos;
}

CommandSet::CommandSet(CommandServerOptions options) : server_(std::move(options)) {
  using Method = void (CommandSet::*)(CommandContext&);
  const std::pair<const char*, Method> items[] = {
      {"READCONFIG", &CommandSet::ReadConfigCommand},
      {"WRITECONFIG", &CommandSet::WriteConfigCommand},
      {"READDEFAULTS", &CommandSet::ReadDefaultsCommand},
      {"WRITEDEFAULTS", &CommandSet::WriteDefaultsCommand},
      {"ENUMENTRIES", &CommandSet::EnumEntriesCommand},
      {"DELETEENTRY", &CommandSet::DeleteEntryCommand},
      {"GETBACKUPSERVICESTATUS", &CommandSet::GetBackupServiceStatusCommand},
      {"STARTBACKUPSERVICE", &CommandSet::StartBackupServiceCommand},
      {"STOPBACKUPSERVICE", &CommandSet::StopBackupServiceCommand},
      {"PAUSEBACKUPSERVICE", &CommandSet::PauseBackupServiceCommand},
      {"CONTINUEBACKUPSERVICE", &CommandSet::ContinueBackupServiceCommand},
      {"RELOADBACKUPSERVICE", &CommandSet::ReloadBackupServiceCommand},
      {"HANDSHAKE", &CommandSet::HandshakeCommand},
      {"HISTORY", &CommandSet::HistoryCommand},
  };
  for (const auto& item : items) {
    // A plain copy: clang before 16 cannot capture a structured binding.
    const Method method = item.second;
    CommandHandler handler;
    handler.command = item.first;
    // The handler calls the member on this object through the copied pointer. The lambda therefore
    // stays valid only while the CommandSet lives.
    handler.run = [this, method](CommandContext& command) { (this->*method)(command); };
    server_.AddHandler(std::move(handler));
  }
}

void CommandSet::HandshakeCommand(CommandContext& command) {
  // The version is shared by all connections, so the last handshake anywhere decides TenFields for
  // every connection. A missing or non-decimal parameter counts as level 1, so "HANDSHAKE*two"
  // stores 1.
  client_protocol_version_ = command.params.empty() ? 1 : DecimalOr(command.params[0], 1);
  command.response.push_back(std::to_string(kServerProtocolVersion));
  command.response.push_back("version=" + std::to_string(kServerProtocolVersion));
  command.response.push_back("servername=" + HostName());
}

void CommandSet::ReadConfigCommand(CommandContext& command) {
  BackupEntry config;
  if (!ReadBackupEntry(Param(command, 0), config)) {
    command.response.push_back("CANCEL");
    return;
  }
  // The nine lines come in the same order as WRITECONFIG's fields 1 to 9, so a client can write
  // back what it read.
  command.response = {config.server_name,
                      config.path,
                      config.backup_file,
                      config.user_name,
                      config.password,
                      config.log_file,
                      FormatBackupOptions(config.options),
                      Flag(config.skip),
                      Flag(config.compress)};
  if (TenFields()) command.response.push_back(std::to_string(config.days_of_week));
}

void CommandSet::WriteConfigCommand(CommandContext& command) {
  // Every parameter is read before anything is written: too few change nothing.
  const bool ten_fields = TenFields();
  const size_t last = ten_fields ? 10 : 9;
  // Param throws at the first missing index, and the handler exits before any BackupEntry exists.
  // At level 2 this needs indices 0 to 10, meaning the name plus ten fields. Extra parameters are
  // ignored.
  for (size_t i = 0; i <= last; ++i) Param(command, i);

  BackupEntry config;
  config.server_name = std::string(TrimBlanks(command.params[1]));
  config.path = std::string(TrimBlanks(command.params[2]));
  config.backup_file = std::string(TrimBlanks(command.params[3]));
  config.user_name = std::string(TrimBlanks(command.params[4]));
  config.password = std::string(TrimBlanks(command.params[5]));
  config.log_file = std::string(TrimBlanks(command.params[6]));
  config.options = ParseBackupOptions(std::string(TrimBlanks(command.params[7])));
  // Any nonzero decimal turns the flag on, so "2" reads back as 1. Text that is not decimal counts
  // as 0, so "x" turns it off.
  config.skip = DecimalOr(command.params[8], 0) != 0;
  config.compress = DecimalOr(command.params[9], 0) != 0;
  if (ten_fields) config.days_of_week = static_cast<uint8_t>(DecimalOr(command.params[10], 0));

  // A control character would end the line in the file and start a key or a
  // section of the client's choosing.
  bool writable = IsWritableEntryName(command.params[0]);
  // The raw parameters are checked, not the trimmed values. At level 2 this includes the days text
  // at index 10.
  for (size_t i = 1; i <= last; ++i) writable = writable && IsPlainConfigText(command.params[i]);
  if (!writable || !WriteBackupEntry(command.params[0], config)) {
    command.response.push_back("CANCEL");
    return;
  }
  command.response.push_back("OK");
}

void CommandSet::ReadDefaultsCommand(CommandContext& command) {
  BackupDefaults defaults;
  if (!ReadDefaults(defaults)) {
    command.response.push_back("CANCEL");
    return;
  }
  command.response = {defaults.backup_dir, defaults.log_dir, defaults.backup_extension,
                      FormatHms(defaults.time, "")};
}

void CommandSet::WriteDefaultsCommand(CommandContext& command) {
  BackupDefaults defaults;
  try {
    defaults.backup_dir = std::string(TrimBlanks(Param(command, 0)));
    defaults.log_dir = std::string(TrimBlanks(Param(command, 1)));
    defaults.backup_extension = std::string(TrimBlanks(Param(command, 2)));
    const std::string& time = Param(command, 3);
    // The time is HHMMSS read by position. "2330" gives hours "23", minutes "30", and seconds from
    // an empty slice, which is 0, so 23:30:00 is stored.
    const int seconds = DecimalOr(Copy(time, 5, 2), 0);
    const std::string minutes_text = Copy(time, 3, 2);
    const std::optional<int32_t> minutes = ParseDecimal(minutes_text);
    // Only the minutes must be decimal. Hours or seconds that fail to parse fall back to 0, so
    // "ab3000" stores 00:30:00. "12xx00" is refused with the minutes text in the message.
    if (!minutes)
      throw ConvertError(Format("'%s' is not a valid integer value", minutes_text.c_str()));
    const int hours = DecimalOr(Copy(time, 1, 2), 0);
    defaults.time = MakeTimeOfDay(hours, *minutes, seconds);
  } catch (const Error& e) {
    command.response = {"ERROR", e.Message()};
    return;
  }
  // The time is not checked here because it is already a number. Only the three text fields could
  // carry a line-breaking byte into the file.
  if (!IsPlainConfigText(defaults.backup_dir) || !IsPlainConfigText(defaults.log_dir) ||
      !IsPlainConfigText(defaults.backup_extension) || !WriteDefaults(defaults)) {
    command.response.push_back("CANCEL");
    return;
  }
  command.response.push_back("OK");
}

void CommandSet::EnumEntriesCommand(CommandContext& command) {
  std::vector<std::string> names;
  if (!ReadBackupNames(names)) {
    command.response.push_back("CANCEL");
    return;
  }
  // The count comes first so that the client knows how many name lines follow before the
  // terminating dot.
  command.response.push_back(std::to_string(names.size()));
  command.response.insert(command.response.end(), names.begin(), names.end());
}

void CommandSet::DeleteEntryCommand(CommandContext& command) {
  // A missing name throws from Param and closes the connection. Otherwise the reply reflects only
  // whether the delete call reports success.
  command.response.push_back(DeleteBackupEntry(Param(command, 0)) ? "OK" : "CANCEL");
}

void CommandSet::GetBackupServiceStatusCommand(CommandContext& command) {
  command.response.emplace_back(DaemonStateName(GetDaemonState()));
}

// The control commands answer nothing on success; a failure closes the connection.
void CommandSet::StartBackupServiceCommand(CommandContext&) { StartDaemon(); }
// Each of these throws when the daemon cannot be controlled. The exception leaves the handler and
// closes the connection, which is the only failure signal the client gets.
void CommandSet::StopBackupServiceCommand(CommandContext&) { StopDaemon(); }
void CommandSet::PauseBackupServiceCommand(CommandContext&) { PauseDaemon(); }
void CommandSet::ContinueBackupServiceCommand(CommandContext&) { ContinueDaemon(); }
void CommandSet::ReloadBackupServiceCommand(CommandContext&) { ReloadDaemon(); }

void CommandSet::HistoryCommand(CommandContext& command) {
  // An empty name means every entry the catalog knows.
  const std::string name = command.params.empty() ? "" : command.params[0];
  int limit = kDefaultHistoryRows;
  if (command.params.size() > 1) {
    const std::optional<int32_t> asked = ParseDecimal(command.params[1]);
    // A limit that is not a positive decimal keeps the default of 20, and larger limits are cut to
    // 1000. The limit is passed per entry, so a request without a name may return that many rows
    // for each entry.
    if (asked && *asked > 0) limit = std::min<int>(*asked, kMaxHistoryRows);
  }
  // A configuration that cannot be read fails the command as for the others.
  const RoundSettings settings = ReadRoundSettings();
  const std::string path = CatalogFileOrDefault(settings.catalog_file);
  std::vector<Attempt> rows;
  try {
    struct stat info;
    // Only a missing file answers "0" at once, which leaves no catalog file created. Any other
    // stat failure goes on to the open, and its Error becomes the reply.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
      command.response.push_back("0");  // no backup has been made yet
      return;
    }
    // One read-only connection per request: the daemon writes meanwhile, and a
    // connection kept open would hold the file of a catalog that was replaced.
    Catalog catalog(path, Catalog::Mode::kReadOnly);
    const std::vector<std::string> names =
        name.empty() ? catalog.EntryNames() : std::vector<std::string>{name};
    for (const std::string& entry : names) {
      std::vector<Attempt> more = catalog.History(entry, limit);
      // Rows are grouped by entry in the order the names came, and within an entry they keep the
      // order History returns.
      rows.insert(rows.end(), more.begin(), more.end());
    }
  } catch (const Error& e) {
    // Catalog errors are answered rather than thrown, so the connection stays usable.
    command.response = {"ERROR", OneLine(e.Message())};
    return;
  }
  // The catalog object has already been destroyed at the end of the try block, so the formatting
  // below holds no database connection.
  command.response.push_back(std::to_string(rows.size()));
  for (const Attempt& row : rows) command.response.push_back(HistoryRow(row));
}

}  // namespace tarnby
