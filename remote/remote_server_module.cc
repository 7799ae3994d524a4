/*
 * Registers the remote protocol's command words with a command server and implements each one as a
 * handler that reads CommandContext::Params and fills CommandContext::Response. Handlers that read
 * configuration reply with field lines, or with "CANCEL" when the read fails. WRITECONFIG first
 * checks that every parameter is present and then that the text holds no control characters before
 * it writes; WRITEDEFAULTS checks only the parameters it reads. Both reply "OK", "CANCEL" or, for
 * WRITEDEFAULTS, "ERROR" with a message. The backup service commands act and send no reply.
 */
#include "remote/remote_server_module.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "common/local_time.h"
#include "config/backup_config.h"
#include "remote/backup_control.h"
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
  // ListError leaves the handler unless the caller catches it. WriteDefaultsCommand does catch it
  // and turns it into an "ERROR" reply.
  if (index >= command.Params.size())
    throw ListError(Format("List index out of bounds (%zu)", index));
  return command.Params[index];
}

// Characters from..from+count-1 (1-based) as far as the text reaches.
std::string Copy(const std::string& text, size_t from, size_t count) {
  // from is 1-based: Copy("123045", 5, 2) is "45", and Copy("1234", 5, 2) is "" because index 4 is
  // past the end.
  return from - 1 < text.size() ? text.substr(from - 1, count) : std::string();
}

std::string HostName() {
  // The buffer is zeroed and only 254 bytes are offered, so name[254] stays NUL even when the host
  // name is cut short.
  char name[255] = {};
  if (gethostname(name, 254) != 0) return "";
  return name;
}

const char* Flag(bool on) { return on ? "1" : "0"; }

}  // namespace

// Rejects bytes 0..31 and 127. Bytes 128..255 pass, so UTF-8 text is accepted.
bool IsPlainConfigText(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return false;
  return true;
}

// '[', ']' and '=' would let a name be taken as a section header or a key line in the written
// file.
bool IsWritableEntryName(std::string_view name) {
  return !name.empty() && IsPlainConfigText(name) &&
         name.find_first_of("[]=") == std::string_view::npos;
}

TRemoteServerModule::TRemoteServerModule(CommandServerOptions options)
    : id_server_(std::move(options)) {
  using Method = void (TRemoteServerModule::*)(CommandContext&);
  // Each handler captures this, so the module must stay at its address once constructed; a copy or
  // a move would leave handlers pointing at the old object.
  const std::pair<const char*, Method> items[] = {
      {"READCONFIG", &TRemoteServerModule::ReadConfigCommand},
      {"WRITECONFIG", &TRemoteServerModule::WriteConfigCommand},
      {"READDEFAULTS", &TRemoteServerModule::ReadDefaultsCommand},
      {"WRITEDEFAULTS", &TRemoteServerModule::WriteDefaultsCommand},
      {"ENUMENTRIES", &TRemoteServerModule::EnumEntriesCommand},
      {"DELETEENTRY", &TRemoteServerModule::DeleteEntryCommand},
      {"GETBACKUPSERVICESTATUS", &TRemoteServerModule::GetBackupServiceStatusCommand},
      {"STARTBACKUPSERVICE", &TRemoteServerModule::StartBackupServiceCommand},
      {"STOPBACKUPSERVICE", &TRemoteServerModule::StopBackupServiceCommand},
      {"PAUSEBACKUPSERVICE", &TRemoteServerModule::PauseBackupServiceCommand},
      {"CONTINUEBACKUPSERVICE", &TRemoteServerModule::ContinueBackupServiceCommand},
      {"RELOADBACKUPSERVICE", &TRemoteServerModule::ReloadBackupServiceCommand},
      {"HANDSHAKE", &TRemoteServerModule::HandShakeCommand},
  };
  for (const auto& item : items) {
    // A plain copy: clang before 16 cannot capture a structured binding.
    const Method method = item.second;
    CommandHandler handler;
    handler.Command = item.first;
    handler.OnCommand = [this, method](CommandContext& command) { (this->*method)(command); };
    id_server_.AddCommandHandler(std::move(handler));
  }
}

void TRemoteServerModule::HandShakeCommand(CommandContext& command) {
  // With no parameter the version is 1. A first parameter is read through DecimalOr with 1 as its
  // fallback.
  client_protocol_version_ =
      command.Params.empty() ? 1 : DecimalOr(command.Params[0], 1);
  // Three reply lines: the bare version, "version=" with it, and "servername=" with the host name,
  // which is empty when gethostname fails.
  command.Response.push_back(std::to_string(kServerProtocolVersion));
  command.Response.push_back("version=" + std::to_string(kServerProtocolVersion));
  command.Response.push_back("servername=" + HostName());
}

void TRemoteServerModule::ReadConfigCommand(CommandContext& command) {
  BackupEntry config;
  if (!ReadBackupEntry(Param(command, 0), config)) {
    command.Response.push_back("CANCEL");
    return;
  }
  // Assigns rather than appends, replacing the response with nine fields in this fixed order. The
  // tenth, days_of_week, follows only when TenFields holds.
  command.Response = {config.server_name, config.path,     config.backup_file,
                      config.user_name,   config.password, config.log_file,
                      FormatBackupOptions(config.options), Flag(config.skip),
                      Flag(config.compress)};
  if (TenFields()) command.Response.push_back(std::to_string(config.days_of_week));
}

void TRemoteServerModule::WriteConfigCommand(CommandContext& command) {
  // Every parameter is read before anything is written: too few change nothing.
  const bool ten_fields = TenFields();
  const size_t last = ten_fields ? 10 : 9;
  for (size_t i = 0; i <= last; ++i) Param(command, i);

  BackupEntry config;
  config.server_name = std::string(TrimBlanks(command.Params[1]));
  config.path = std::string(TrimBlanks(command.Params[2]));
  config.backup_file = std::string(TrimBlanks(command.Params[3]));
  config.user_name = std::string(TrimBlanks(command.Params[4]));
  config.password = std::string(TrimBlanks(command.Params[5]));
  config.log_file = std::string(TrimBlanks(command.Params[6]));
  config.options = ParseBackupOptions(std::string(TrimBlanks(command.Params[7])));
  config.skip = DecimalOr(command.Params[8], 0) != 0;
  config.compress = DecimalOr(command.Params[9], 0) != 0;
  // The cast keeps the low 8 bits, so 300 becomes 44.
  if (ten_fields) config.days_of_week = static_cast<uint8_t>(DecimalOr(command.Params[10], 0));

  // A control character would end the line in the file and start a key or a
  // section of the client's choosing.
  bool writable = IsWritableEntryName(command.Params[0]);
  // The untrimmed text is checked, so a control character rejects the write even at an edge that
  // trimming removed.
  for (size_t i = 1; i <= last; ++i) writable = writable && IsPlainConfigText(command.Params[i]);
  if (!writable || !WriteBackupEntry(command.Params[0], config)) {
    command.Response.push_back("CANCEL");
    return;
  }
  command.Response.push_back("OK");
}

void TRemoteServerModule::ReadDefaultsCommand(CommandContext& command) {
  BackupDefaults defaults;
  if (!ReadDefaults(defaults)) {
    command.Response.push_back("CANCEL");
    return;
  }
  command.Response = {defaults.backup_dir, defaults.log_dir, defaults.backup_extension,
                      FormatHms(defaults.time, "")};
}

void TRemoteServerModule::WriteDefaultsCommand(CommandContext& command) {
  BackupDefaults defaults;
  try {
    defaults.backup_dir = std::string(TrimBlanks(Param(command, 0)));
    defaults.log_dir = std::string(TrimBlanks(Param(command, 1)));
    defaults.backup_extension = std::string(TrimBlanks(Param(command, 2)));
    const std::string& time = Param(command, 3);
    // The time is read by position as HHMMSS, so "123045" gives 12 h 30 min 45 s. Hours and
    // seconds fall back to 0, but minutes that do not parse raise ConvertError.
    const int seconds = DecimalOr(Copy(time, 5, 2), 0);
    const std::string minutes_text = Copy(time, 3, 2);
    const std::optional<int32_t> minutes = ParseDecimal(minutes_text);
    if (!minutes)
      throw ConvertError(Format("'%s' is not a valid integer value", minutes_text.c_str()));
    const int hours = DecimalOr(Copy(time, 1, 2), 0);
    defaults.time = MakeTimeOfDay(hours, *minutes, seconds);
  } catch (const Error& e) {
    // Any Error raised above, including ListError for a missing parameter, becomes a two-line
    // reply: "ERROR" and the message.
    command.Response = {"ERROR", e.Message()};
    return;
  }
  // The time is not checked here because it is stored as a number, not as client text.
  if (!IsPlainConfigText(defaults.backup_dir) || !IsPlainConfigText(defaults.log_dir) ||
      !IsPlainConfigText(defaults.backup_extension) || !WriteDefaults(defaults)) {
    command.Response.push_back("CANCEL");
    return;
  }
  command.Response.push_back("OK");
}

void TRemoteServerModule::EnumEntriesCommand(CommandContext& command) {
  std::vector<std::string> names;
  if (!ReadBackupNames(names)) {
    command.Response.push_back("CANCEL");
    return;
  }
  // The count comes first and one name per line follows, so an empty list replies "0".
  command.Response.push_back(std::to_string(names.size()));
  command.Response.insert(command.Response.end(), names.begin(), names.end());
}

void TRemoteServerModule::DeleteEntryCommand(CommandContext& command) {
  command.Response.push_back(DeleteBackupEntry(Param(command, 0)) ? "OK" : "CANCEL");
}

void TRemoteServerModule::GetBackupServiceStatusCommand(CommandContext& command) {
  command.Response.emplace_back(DaemonStateName(GetBackupServiceStatus()));
}

void TRemoteServerModule::StartBackupServiceCommand(CommandContext& command) {
  StartBackupService();
  // With ReplyEnabled cleared, the client gets no reply, not even an empty one.
  command.ReplyEnabled = false;
}

void TRemoteServerModule::StopBackupServiceCommand(CommandContext& command) {
  StopBackupService();
  command.ReplyEnabled = false;
}

void TRemoteServerModule::PauseBackupServiceCommand(CommandContext& command) {
  PauseBackupService();
  command.ReplyEnabled = false;
}

void TRemoteServerModule::ContinueBackupServiceCommand(CommandContext& command) {
  ContinueBackupService();
  command.ReplyEnabled = false;
}

void TRemoteServerModule::ReloadBackupServiceCommand(CommandContext& command) {
  ReloadBackupService();
  command.ReplyEnabled = false;
}

}  // namespace tarnby
