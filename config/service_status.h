// The daemon's state as the remote service reports it, with the status words sent
// to clients. Constant data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace tarnby {

enum class DaemonState {
  kRunning = 0,
  kNotInstalled = 1,
  kPaused = 2,
  kStopped = 3,
  kReload = 4,
  kUnknown = 5,
};

inline constexpr std::array<std::string_view, 6> kDaemonStateNames = {
    "RUNNING", "NOTINSTALLED", "PAUSED", "STOPPED", "RELOAD", "UNKNOWN"};

inline std::string_view DaemonStateName(DaemonState status) {
  return kDaemonStateNames[static_cast<size_t>(status)];
}

}  // namespace tarnby
