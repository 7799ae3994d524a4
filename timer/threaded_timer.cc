#include "timer/threaded_timer.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "timer/tick_signal.h"
#include "timer/timer_assert.h"
#include "timer/timer_event_dispenser.h"

namespace tarnby {

namespace {

// What the process has once: the tick signal and the dispenser, both made by
// the first ticker. The dispenser is destroyed when the program ends, which
// stops the multiplexing thread.
struct TimerProcess {
  std::mutex mutex;
  std::atomic<int> signal{0};
  std::unique_ptr<TTimerEventDispenser> dispenser;
};

TimerProcess& Process() {
  static TimerProcess process;
  return process;
}

// Async-signal-safe report on standard error.
void WriteError(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void TickHandler(int, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (info == nullptr) {
    WriteError("Assertion failure (ThreadedTimer, line 240)\n");
  } else if (info->si_code == SI_QUEUE && info->si_pid == getpid() &&
             info->si_value.sival_ptr != nullptr) {
    // Only ticks this process queued carry a timer; a stray kill of the same
    // signal number is ignored instead of being taken for one.
    auto* timer = static_cast<TBaseThreadedTimer*>(info->si_value.sival_ptr);
    try {
      timer->DispatchTick();
    } catch (const std::exception& e) {
      // Must not unwind into the code the signal interrupted.
      WriteError("ThreadedTimer: ");
      WriteError(e.what());
      WriteError("\n");
    } catch (...) {
      WriteError("ThreadedTimer: unknown exception in OnTimer\n");
    }
  }
  errno = saved_errno;
}

TTimerEventDispenser& ProcessDispenser() {
  TimerProcess& process = Process();
  std::lock_guard<std::mutex> guard(process.mutex);
  if (!process.dispenser) {
    int sig = process.signal;
    if (sig == 0) {
      sig = AllocateTickSignal();
      process.signal = sig;
    }
    if (sig < 0) RaiseThreadError(-1);
    InstallTickHandler(sig, &TickHandler);
    process.dispenser = std::make_unique<TTimerEventDispenser>(sig);
  }
  return *process.dispenser;
}

TTimerEventDispenser& DispenserForTimer() {
  if (Process().signal == -1) {
    throw TimerError("No context switching signal allocated for thread timer.");
  }
  return ProcessDispenser();
}

}  // namespace

int TickSignal() { return Process().signal; }

// ---- TBaseThreadedTicker ----

TBaseThreadedTicker::TBaseThreadedTicker() : TBaseThreadedTicker(ProcessDispenser()) {}

TBaseThreadedTicker::TBaseThreadedTicker(TTimerEventDispenser& dispenser)
    : dispenser_(&dispenser) {}

TBaseThreadedTicker::~TBaseThreadedTicker() { SetEnabled(false); }

void TBaseThreadedTicker::SetEnabled(bool value) {
  // A tick handled on this thread meanwhile may itself change the ticker.
  TickSignalBlocker blocker(dispenser_ ? dispenser_->TickSignal() : 0);
  if (value == enabled_) return;
  if (dispenser_ == nullptr) RaiseTimerAssertion("No timer event dispenser", 342);
  if (value) {
    dispenser_->Register(this, interval_);
  } else {
    dispenser_->Unregister(this);
  }
}

void TBaseThreadedTicker::SetInterval(uint32_t value) {
  TickSignalBlocker blocker(dispenser_ ? dispenser_->TickSignal() : 0);
  if (value == interval_) return;
  if (enabled_) dispenser_->SetInterval(this, value);
  interval_ = value;
}

bool TBaseThreadedTicker::HandleTick() { return true; }

// ---- TBaseThreadedTimer ----

TBaseThreadedTimer::TBaseThreadedTimer()
    : TBaseThreadedTicker(DispenserForTimer()),
      owner_pid_(getpid()),
      owner_tid_(gettid()),
      signal_(TickSignal()) {}

TBaseThreadedTimer::~TBaseThreadedTimer() {
  // Ticks queued before the timer left the queue have been delivered by the
  // time SetEnabled unblocks the signal again, unless this thread keeps it
  // blocked (inside OnTimer) or is not the creating thread.
  SetEnabled(false);
  if (pending_ticks_ != 0) {
    WriteError("Assertion failure (ThreadedTimer, line 383)\n");
    abort();
  }
}

bool TBaseThreadedTimer::HandleTick() {
  ++pending_ticks_;
  if (QueueTick(owner_pid_, owner_tid_, signal_, this) != 0) {
    int code = errno;
    --pending_ticks_;
    RaiseOSError(code);
  }
  return true;
}

void TBaseThreadedTimer::DispatchTick() {
  --pending_ticks_;
  if (getpid() != owner_pid_) RaiseTimerAssertion("Assertion failure", 425);
}

// ---- TThreadedTimer ----

TThreadedTimer::TThreadedTimer() { SetEnabled(true); }

TThreadedTimer::~TThreadedTimer() {
  // Ticks still delivered while the timer goes away must not reach the user.
  SetOnTimer(nullptr);
  SetEnabled(false);
}

void TThreadedTimer::SetOnTimer(Handler handler) {
  TickSignalBlocker blocker(TickSignal());
  on_timer_ = std::move(handler);
}

void TThreadedTimer::DispatchTick() {
  TBaseThreadedTimer::DispatchTick();
  if (on_timer_) on_timer_(*this);
}

}  // namespace tarnby
