/*
 * Routes tickers' registration, interval changes and removal to one lazily created
 * MultiplexThread, holding the tick signal blocked on the calling thread during each call.
 * Register is the only call that creates the thread; SetInterval and Unregister reach it through
 * Thread, which raises a timer assertion carrying the caller's line number when no registration
 * has happened yet.
 */
#include "timer/timer_dispatcher.h"

#include "timer/multiplex_thread.h"
#include "timer/tick_signal.h"
#include "timer/timer_assert.h"

namespace tarnby {

TimerDispatcher::TimerDispatcher(int tick_signal) : tick_signal_(tick_signal) {}

TimerDispatcher::~TimerDispatcher() = default;

void TimerDispatcher::Register(Ticker* ticker, std::chrono::milliseconds interval) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for registering", 450);
  // The blocker is taken before the lock, so no tick is handled on this thread while the mutex is
  // held.
  TickSignalBlocker blocker(tick_signal_);
  std::lock_guard<std::mutex> guard(mutex_);
  // Started here, inside the blocker, so that the thread never takes a tick.
  if (!thread_) thread_ = std::make_unique<MultiplexThread>();
  thread_->Insert(ticker, interval);
}

void TimerDispatcher::SetInterval(Ticker* ticker, std::chrono::milliseconds interval) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for setting the interval", 464);
  TickSignalBlocker blocker(tick_signal_);
  Thread(465).SetInterval(ticker, interval);
}

void TimerDispatcher::Unregister(Ticker* ticker) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for unregistering", 472);
  TickSignalBlocker blocker(tick_signal_);
  Thread(473).Remove(ticker);
}

// The lock covers only the check of thread_; the returned reference is used after it is released.
MultiplexThread& TimerDispatcher::Thread(int line) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!thread_) RaiseTimerAssertion("No multiplexing thread", line);
  return *thread_;
}

}  // namespace tarnby
