// The daemon's one record of control signals and timer ticks, and the self-pipe
// that wakes its main loop. Handlers on any thread only append to the record
// and write a byte; the main thread alone waits and takes the records in order.
#pragma once

#include <signal.h>

namespace tarnby::signal_events {

// Record codes: the signal numbers SIGHUP, SIGTERM, SIGCONT and SIGINT, and this one.
inline constexpr int kTimerTick = 1000;

// Blocks SIGHUP, SIGTERM, SIGCONT and SIGINT on the calling thread (and on the threads
// it starts afterwards), so that one arriving before the handlers exist waits.
void BlockControlSignals();

// Blocks the control signals on the calling thread while it lives, so that a
// thread started meanwhile inherits the block and never receives them.
class ControlSignalsBlocked {
 public:
  ControlSignalsBlocked();
  ~ControlSignalsBlocked();
  ControlSignalsBlocked(const ControlSignalsBlocked&) = delete;
  ControlSignalsBlocked& operator=(const ControlSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Creates the pipe (once per process), installs the recording handler for
// SIGHUP, SIGCONT, SIGTERM and SIGINT, then unblocks them on the calling thread.
// Raises OsError when sigaction fails.
void InstallControlHandlers();

// Async-signal-safe: appends code to the record and wakes the waiter.
void Record(int code);
// Async-signal-safe: wakes the waiter without recording anything.
void Wake();

// Main thread: sleeps until woken or timeout_ms has passed; consumes the
// wake-ups. Everything recorded before a wake-up is visible to Next afterwards.
void Wait(int timeout_ms);
// Main thread: the oldest record not taken yet; false when there is none.
bool Next(int& code);

}  // namespace tarnby::signal_events
