// RemoteService: the remotetarnby process's service. It owns the event log and the
// command set, reads the settings file, and runs the server until SIGINT or SIGQUIT.
// Created, run and destroyed on the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "eventlog/event_log.h"
#include "remote/command_set.h"

namespace tarnby {

inline constexpr int kDefaultRemotePort = 3070;

// What the settings file ("Params" section) holds.
struct RemoteSettings {
  int32_t port = kDefaultRemotePort;
  std::string bind_address = "0.0.0.0";
  std::vector<std::string> allowed_clients;  // empty: everyone
  int32_t max_connections = 0;               // 0: no limit
  // How long a connection may go without sending a complete line before it is
  // closed; 0: no time-out.
  std::chrono::seconds idle_timeout{0};
};

// An integer of the settings file, read by the configuration file's rules: decimal
// with an optional sign, or "0x"/"0X" and hexadecimal digits within 32 bits (taken
// as a signed value, so 0xFFFFFFFF is -1); nullopt for any other text.
std::optional<int32_t> ParseSettingsInteger(std::string_view text);

// "/etc/remotetarnby.cfg" for real uid 0, else $HOME/.remotetarnby.cfg. The
// environment variable TARNBY_REMOTE_SETTINGS, when set and not empty, names the
// file instead (for tests and for administrators who keep it elsewhere).
std::string GetRemoteSettingsFileName();

// Reads the settings file; a missing file, section or key gives the defaults, a
// file that cannot be read raises FileOpenError, a MaxConnections or IdleTimeout
// that is no number of 0 or more raises ConvertError.
RemoteSettings ReadRemoteSettings(const std::string& file_name);

// The last "-l <port>" of the command line as a decimal number reduced to 16 bits;
// 0 when absent or not a number.
uint16_t ScanPortOverride(int argc, char** argv);

// Blocks SIGINT and SIGQUIT (undoing an inherited "ignore") in the calling thread
// and the threads it starts, so that only WaitForStopSignal takes them. Call first
// thing in main.
void BlockStopSignals();

// The signals that end the service in order.
enum class StopSignal { kInterrupt, kQuit };  // SIGINT, SIGQUIT

// Waits for SIGINT or SIGQUIT and tells which came.
StopSignal WaitForStopSignal();

// The service's last words after a stop signal, as it has always said them:
// "EControlC: Control-C hit" for SIGINT, "EQuit: Quit key hit" for SIGQUIT.
std::string StopSignalReport(StopSignal signal);

class RemoteService {
 public:
  // Loads the settings (port_override, when not 0, replaces the file's port) into
  // the command set's server and logs the port. Raises on a bad settings file.
  explicit RemoteService(uint16_t port_override);
  // Stops the server, then releases the command set and the log.
  ~RemoteService();
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  // Starts the server (raising its bind errors), then waits for a stop signal
  // and returns which one ended the wait.
  StopSignal Run();

  int32_t Port() const { return port_; }

 private:
  void LoadSettings(uint16_t port_override);

  EventLog log_;
  CommandSet commands_;  // after the log: its server stops before the log goes
  int32_t port_ = kDefaultRemotePort;
};

}  // namespace tarnby
