// CommandSet: the commands of the remote line protocol (the thirteen of the
// configuration and the daemon, and HISTORY of the backup catalog) on one command
// server. Created and destroyed by the remote service on the main thread; the
// handlers run on connection threads and share only the client protocol version.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/command_server.h"

namespace tarnby {

// The protocol level this server speaks (sent in the HANDSHAKE reply).
inline constexpr int kServerProtocolVersion = 2;

// True when text holds no byte that could break a line of the configuration file
// (below 32, or 127).
bool IsPlainConfigText(std::string_view text);
// True when name can be written as an entry's section header: not empty, plain
// text, and none of "[", "]", "=".
bool IsWritableEntryName(std::string_view name);

// HISTORY answers this many rows of each entry unless asked for fewer or more,
// and never more than the maximum.
inline constexpr int kDefaultHistoryRows = 20;
inline constexpr int kMaxHistoryRows = 1000;

class CommandSet {
 public:
  // The server gets options (bind address, port, allowed clients, limits); the
  // owner may change them with Server().SetOptions before starting it.
  explicit CommandSet(CommandServerOptions options = {});
  CommandSet(const CommandSet&) = delete;
  CommandSet& operator=(const CommandSet&) = delete;

  CommandServer& Server() { return server_; }
  // Set by the last HANDSHAKE on any connection; entries travel with ten fields
  // (DaysOfWeek last) while it is above 1, else with nine.
  int32_t ClientProtocolVersion() const { return client_protocol_version_.load(); }

 private:
  void HandshakeCommand(CommandContext& command);
  void ReadConfigCommand(CommandContext& command);
  void WriteConfigCommand(CommandContext& command);
  void ReadDefaultsCommand(CommandContext& command);
  void WriteDefaultsCommand(CommandContext& command);
  void EnumEntriesCommand(CommandContext& command);
  void DeleteEntryCommand(CommandContext& command);
  void GetBackupServiceStatusCommand(CommandContext& command);
  void StartBackupServiceCommand(CommandContext& command);
  void StopBackupServiceCommand(CommandContext& command);
  void PauseBackupServiceCommand(CommandContext& command);
  void ContinueBackupServiceCommand(CommandContext& command);
  void ReloadBackupServiceCommand(CommandContext& command);
  void HistoryCommand(CommandContext& command);

  bool TenFields() const { return ClientProtocolVersion() > 1; }

  std::atomic<int32_t> client_protocol_version_{0};
  // Last, so it is stopped before anything its handlers use goes away.
  CommandServer server_;
};

}  // namespace tarnby
