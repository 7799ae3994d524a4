// Periodic timers whose waiting is done by one shared multiplexing thread and
// whose ticks come back to the thread that created the timer as a queued
// real-time signal. Create, change and destroy a timer on its creating thread.
//
// The tick handler runs inside that signal's handler, interrupting whatever the
// thread was doing (a sleep ends early with EINTR). A handler must therefore
// only record and wake, for instance set an atomic flag or write a byte to a
// pipe, and leave the work to the thread's loop. Enabling, disabling and
// setting the interval from the handler is allowed (the tick signal is blocked
// while the thread itself works on the queue), but it may wait briefly for the
// multiplexing thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "timer/timer_queue.h"

namespace tarnby {

class MultiplexThread;
class TimerDispatcher;

// The timer could not be set up.
class TimerError : public Error {
 public:
  using Error::Error;
};

// Something the multiplexing thread calls back every Interval() while it is
// enabled. A class deriving from it enables itself at the end of its
// constructor and disables itself first thing in its destructor, so that
// HandleTick is never called on a partly built or partly destroyed object.
class Ticker {
 public:
  virtual ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  bool Enabled() const { return enabled_; }
  // Starts a countdown of Interval() from now; nothing when already enabled.
  // Refuses (AssertionError) an interval of 0.
  void Enable();
  // Stops the countdown; nothing when already disabled.
  void Disable();

  std::chrono::milliseconds Interval() const { return interval_; }
  // A different value restarts an enabled countdown from now; the same value
  // changes nothing; on a disabled ticker the value is only stored. An enabled
  // ticker refuses 0 (AssertionError) and keeps its interval.
  void SetInterval(std::chrono::milliseconds interval);

  // Called on the multiplexing thread, with its queue locked, when the ticker
  // is due. Returns whether it stays queued; an exception or false disables
  // it. Must not enable, disable or set the interval.
  virtual bool HandleTick();

 protected:
  // Uses the process's dispatcher, creating it (and the tick signal) first.
  Ticker();
  explicit Ticker(TimerDispatcher& dispatcher);

 private:
  friend class MultiplexThread;

  TimerDispatcher& dispatcher_;
  std::chrono::milliseconds interval_{1000};
  // Written under the queue lock, by the owner and by a failing tick.
  std::atomic<bool> enabled_{false};
  // The ticker's queue entry, guarded by the queue lock.
  TimerEntry entry_;
};

// A ticker that delivers each tick to the creating thread as a signal.
class SignalTimer : public Ticker {
 public:
  // Ticks still on their way to this timer when it is destroyed would reach
  // freed memory, so that aborts with "Assertion failure (ThreadedTimer, line
  // 383)". Destroyed on its creating thread outside its own tick handler, a
  // timer never has any.
  ~SignalTimer() override;

  // Queues the tick signal to the creating thread; raises OsError if that
  // fails.
  bool HandleTick() override;
  // Runs on the creating thread, from the signal handler.
  virtual void DispatchTick();

  // Ticks queued as signals but not yet delivered.
  uint32_t PendingTicks() const { return pending_ticks_; }

 protected:
  // Raises TimerError "No context switching signal allocated for thread timer."
  // when an earlier creation found no free real-time signal.
  SignalTimer();

 private:
  std::atomic<uint32_t> pending_ticks_{0};
  const pid_t owner_pid_;
  const pid_t owner_tid_;
  const int signal_;
};

// The timer the programs use: enabled with a 1000 ms interval when created.
class ThreadedTimer final : public SignalTimer {
 public:
  using Handler = std::function<void(ThreadedTimer&)>;

  ThreadedTimer();
  ~ThreadedTimer() override;

  // Called with the timer on each delivered tick, inside the signal handler;
  // may be empty. Safe against a tick arriving on this thread meanwhile.
  void SetTickHandler(Handler handler);

  void DispatchTick() override;

 private:
  Handler tick_handler_;
};

// The real-time signal the process's timers use; 0 before the first timer,
// -1 when none was free.
int TickSignal();

}  // namespace tarnby
