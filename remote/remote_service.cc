/*
 * Provides the process-level parts of the remote service: finding and parsing the settings file,
 * reading the -l port override, and routing SIGINT and SIGQUIT to one waiting thread.
 * RemoteService loads the settings into its command set's server when constructed. Run starts that
 * server and blocks in WaitForStopSignal. The destructor removes the unsafe-write handler before
 * it stops the server. BlockStopSignals has to run before any thread starts, so the mask is
 * inherited and only sigwait takes the signals.
 */
#include "remote/remote_service.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "config/atomic_file.h"
#include "config/config_file.h"
#include "config/locations.h"
#include "remote/decimal_text.h"
#include "remote/param_splitter.h"

namespace tarnby {
namespace {

constexpr char kIdentification[] = "TARNBY remote configuration service";

// Blocking and waiting both build their set here, so the signals blocked are the signals waited
// for.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

// A setting that must be a number of 0 or more; nullopt when the file lacks it.
std::optional<int32_t> ReadCount(const ConfigFile& file, const std::string& key) {
  if (!file.ValueExists(key)) return std::nullopt;
  const std::string text = file.ReadString(key);
  const std::optional<int32_t> number = ParseSettingsInteger(text);
  // 0xFFFFFFFF parses as -1, so it is rejected here too.
  if (!number || *number < 0) {
    throw ConvertError(
        Format("Invalid %s \"%s\" in %s", key.c_str(), text.c_str(), file.FileName().c_str()));
  }
  return number;
}

}  // namespace

std::optional<int32_t> ParseSettingsInteger(std::string_view text) {
  const char* end = text.data() + text.size();
  // The size check sends a bare "0x" to the decimal branch, where from_chars stops at 'x' and the
  // text is rejected. Parsing into uint32_t makes "0x100000000" overflow and fail.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t value = 0;
    auto [stop, error] = std::from_chars(text.data() + 2, end, value, 16);
    if (error != std::errc() || stop != end) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  // from_chars does not accept a '+', so it is stripped here. "+-3" is refused explicitly, because
  // from_chars would otherwise accept "-3".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  int32_t value = 0;
  auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // The empty check also catches a lone "+", which is empty once stripped.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string GetRemoteSettingsFileName() {
  // A variable that is set but empty falls through to the default locations.
  if (const char* path = getenv("TARNBY_REMOTE_SETTINGS"); path && *path) return path;
  if (getuid() == 0) return "/etc/remotetarnby.cfg";
  return GetHomeDir() + ".remotetarnby.cfg";
}

RemoteSettings ReadRemoteSettings(const std::string& file_name) {
  RemoteSettings settings;
  ConfigFile file(file_name, true);
  file.SetSection("Params");
  if (file.ValueExists("Port"))
    settings.port = ParseSettingsInteger(file.ReadString("Port")).value_or(kDefaultRemotePort);
  if (file.ValueExists("BindAddress")) {
    std::string address(TrimBlanks(file.ReadString("BindAddress")));
    if (!address.empty()) settings.bind_address = address;
  }
  if (file.ValueExists("AllowedClients")) {
    const std::string text = file.ReadString("AllowedClients");
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string item(TrimBlanks(std::string_view(text).substr(start, comma - start)));
      if (!item.empty()) settings.allowed_clients.push_back(item);
      start = comma + 1;
    }
  }
  if (std::optional<int32_t> count = ReadCount(file, "MaxConnections"))
    settings.max_connections = *count;
  if (std::optional<int32_t> seconds = ReadCount(file, "IdleTimeout"))
    settings.idle_timeout = std::chrono::seconds(*seconds);
  return settings;
}

uint16_t ScanPortOverride(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "-l")
      port = static_cast<uint16_t>(static_cast<uint32_t>(ParseDecimal(argv[i + 1]).value_or(0)));
  return port;
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // The mask is set for the calling thread and inherited by every thread it starts later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starts background jobs with both ignored, and an ignored signal is
  // dropped before sigwait could take it.
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
}

StopSignal WaitForStopSignal() {
  sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    // A failed sigwait is retried; the loop returns only on one of the two stop signals.
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGINT) return StopSignal::kInterrupt;
    if (signal == SIGQUIT) return StopSignal::kQuit;
  }
}

std::string StopSignalReport(StopSignal signal) {
  switch (signal) {
    case StopSignal::kInterrupt:
      return "EControlC: Control-C hit";
    case StopSignal::kQuit:
      return "EQuit: Quit key hit";
  }
  // Reached only for a value outside the two enumerators.
  return "";
}

RemoteService::RemoteService(uint16_t port_override) {
  log_.SetIdentification(kIdentification);
  log_.SetTarget(LogTarget::kSystem);

  LoadSettings(port_override);
  try {
    // The log entry comes after LoadSettings, so a bad settings file raises before anything is
    // logged.
    log_.Info(Format("TARNBY Remote configuration service listening on port %d", port_));
  } catch (const std::exception&) {
    // The service can serve without its start entry.
  }
  // Last: a constructor that raises must not leave the handler behind. Connection
  // threads write the configuration; the handler's calls are serialised for them.
  SetUnsafeWriteHandler([this](const std::string& message) { log_.Warning(message); });
}

RemoteService::~RemoteService() {
  SetUnsafeWriteHandler(nullptr);  // the log goes with this object
  try {
    // Any exception is swallowed because the destructor must not throw.
    commands_.Server().Stop();
  } catch (const std::exception&) {
    // Connection threads that outlive the wait end on their own; the server keeps
    // what they share alive.
  }
}

void RemoteService::LoadSettings(uint16_t port_override) {
  RemoteSettings settings = ReadRemoteSettings(GetRemoteSettingsFileName());
  // ScanPortOverride's 0 means no override, so the file's port is used.
  port_ = port_override != 0 ? port_override : settings.port;
  // Starts from the server's current options, so fields not set here keep their values.
  CommandServerOptions options = commands_.Server().Options();
  options.bind_address = settings.bind_address;
  options.allowed_clients = settings.allowed_clients;
  options.max_connections = settings.max_connections;
  options.idle_timeout = settings.idle_timeout;
  options.port = port_;
  commands_.Server().SetOptions(std::move(options));
}

StopSignal RemoteService::Run() {
  commands_.Server().Start();
  return WaitForStopSignal();
}

}  // namespace tarnby
