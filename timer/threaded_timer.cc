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
#include "timer/timer_dispatcher.h"

namespace tarnby {

namespace {

// What the process has once: the tick signal and the dispatcher, both made by
// the first ticker. The dispatcher is destroyed when the program ends, which
// stops the multiplexing thread.
struct TimerProcess {
  std::mutex mutex;
  std::atomic<int> signal{0};
  std::unique_ptr<TimerDispatcher> dispatcher;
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
    auto* timer = static_cast<SignalTimer*>(info->si_value.sival_ptr);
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

TimerDispatcher& ProcessDispatcher() {
  TimerProcess& process = Process();
  std::lock_guard<std::mutex> guard(process.mutex);
  if (!process.dispatcher) {
    int sig = process.signal;
    if (sig == 0) {
      sig = AllocateTickSignal();
      process.signal = sig;
    }
    if (sig < 0) RaiseThreadError(-1);
    InstallTickHandler(sig, &TickHandler);
    process.dispatcher = std::make_unique<TimerDispatcher>(sig);
  }
  return *process.dispatcher;
}

TimerDispatcher& DispatcherForTimer() {
  if (Process().signal == -1) {
    throw TimerError("No context switching signal allocated for thread timer.");
  }
  return ProcessDispatcher();
}

}  // namespace

int TickSignal() { return Process().signal; }

// ---- Ticker ----

Ticker::Ticker() : Ticker(ProcessDispatcher()) {}

Ticker::Ticker(TimerDispatcher& dispatcher) : dispatcher_(dispatcher) {}

Ticker::~Ticker() { Disable(); }

void Ticker::Enable() {
  // A tick handled on this thread meanwhile may itself change the ticker.
  TickSignalBlocker blocker(dispatcher_.TickSignal());
  if (!enabled_) dispatcher_.Register(this, interval_);
}

void Ticker::Disable() {
  TickSignalBlocker blocker(dispatcher_.TickSignal());
  if (enabled_) dispatcher_.Unregister(this);
}

void Ticker::SetInterval(std::chrono::milliseconds interval) {
  TickSignalBlocker blocker(dispatcher_.TickSignal());
  if (interval == interval_) return;
  if (enabled_) dispatcher_.SetInterval(this, interval);
  interval_ = interval;
}

bool Ticker::HandleTick() { return true; }

// ---- SignalTimer ----

SignalTimer::SignalTimer()
    : Ticker(DispatcherForTimer()),
      owner_pid_(getpid()),
      owner_tid_(gettid()),
      signal_(TickSignal()) {}

SignalTimer::~SignalTimer() {
  // Ticks queued before the timer left the queue have been delivered by the
  // time Disable unblocks the signal again, unless this thread keeps it
  // blocked (inside the tick handler) or is not the creating thread.
  Disable();
  if (pending_ticks_ != 0) {
    WriteError("Assertion failure (ThreadedTimer, line 383)\n");
    abort();
  }
}

bool SignalTimer::HandleTick() {
  ++pending_ticks_;
  if (QueueTick(owner_pid_, owner_tid_, signal_, this) != 0) {
    int code = errno;
    --pending_ticks_;
    RaiseOSError(code);
  }
  return true;
}

void SignalTimer::DispatchTick() {
  --pending_ticks_;
  if (getpid() != owner_pid_) RaiseTimerAssertion("Assertion failure", 425);
}

// ---- ThreadedTimer ----

ThreadedTimer::ThreadedTimer() { Enable(); }

ThreadedTimer::~ThreadedTimer() {
  // Ticks still delivered while the timer goes away must not reach the user.
  SetTickHandler(nullptr);
  Disable();
}

void ThreadedTimer::SetTickHandler(Handler handler) {
  TickSignalBlocker blocker(TickSignal());
  tick_handler_ = std::move(handler);
}

void ThreadedTimer::DispatchTick() {
  SignalTimer::DispatchTick();
  if (tick_handler_) tick_handler_(*this);
}

}  // namespace tarnby
