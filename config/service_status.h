// The daemon's state as the remote service reports it, with the status words sent
// to clients. Constant data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace tarnby {

enum class TBackupServiceStatus {
  RUNNING = 0,
  NOTINSTALLED = 1,
  PAUSED = 2,
  STOPPED = 3,
  RELOAD = 4,
  UNKNOWN = 5,
};

inline constexpr std::array<std::string_view, 6> BackupServiceStatusNames = {
    "RUNNING", "NOTINSTALLED", "PAUSED", "STOPPED", "RELOAD", "UNKNOWN"};

inline std::string_view BackupServiceStatusName(TBackupServiceStatus status) {
  return BackupServiceStatusNames[static_cast<size_t>(status)];
}

}  // namespace tarnby
