// Control of the backup daemon from the remote service: its state from the PID file
// and /proc, and signals sent with kill. Keeps no state; every call looks afresh,
// so any connection thread may call any of these at any time.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "config/service_status.h"

namespace tarnby {

// No daemon to control, or a control that is not offered.
class DaemonControlError : public Error {
 public:
  using Error::Error;
};

// The daemon's executable name; a process under any other name is never signalled.
inline constexpr char kDaemonName[] = "tarnby";

// RUNNING, PAUSED (state letter "T") or UNKNOWN; never raises.
DaemonState GetDaemonState();

// Each raises DaemonControlError "Could not determine Process ID of backup service."
// when no daemon is found, or the system error when kill fails.
// StartDaemon always raises "This feature is not yet implemented".
void StartDaemon();
void StopDaemon();      // SIGTERM
void PauseDaemon();     // SIGSTOP
void ContinueDaemon();  // SIGCONT
void ReloadDaemon();    // SIGHUP

// The number in the PID file, or -1 when the file is missing, is no regular file
// (a FIFO, a directory) or holds no positive decimal number (a line end counts as
// not a number). Never blocks. Raises FileOpenError when the file exists but cannot
// be opened.
int32_t ReadDaemonPid();

// The "State:" value of /proc/<pid>/status, e.g. "S (sleeping)"; "" when unknown.
std::string GetProcessState(int32_t pid);

// True when /proc shows pid running the daemon's executable (by the name of its
// executable or, where that cannot be read, its command name).
bool IsDaemonProcess(int32_t pid);

// Sends signal to the daemon named by the PID file. A PID whose process is gone is
// still tried, so kill reports ESRCH; one that now belongs to another program counts
// as no daemon.
void SignalDaemon(int signal);

}  // namespace tarnby
