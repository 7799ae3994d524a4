/*
 * Routes tickers' registration, interval changes and removal to one TEventThread created on the
 * first Register, holding the tick signal blocked on the calling thread during each call. Starting
 * the thread waits until an entry has been inserted, and Started keeps later registrations from
 * starting it again. SetInterval and Unregister raise a timer assertion naming their line when no
 * thread exists yet.
 */
#include "timer/timer_event_dispenser.h"

#include "timer/event_thread.h"
#include "timer/tick_signal.h"
#include "timer/timer_assert.h"

namespace tarnby {

TTimerEventDispenser::TTimerEventDispenser(int tick_signal) : tick_signal_(tick_signal) {}

TTimerEventDispenser::~TTimerEventDispenser() = default;

void TTimerEventDispenser::Register(TBaseThreadedTicker* ticker, uint32_t interval_ms) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for registering", 450);
  TickSignalBlocker blocker(tick_signal_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!thread_) thread_ = std::make_unique<TEventThread>();
  thread_->InsertTimer(ticker, interval_ms);
  // Started only now, with its first entry queued.
  if (!thread_->Started()) thread_->Start();
}

void TTimerEventDispenser::SetInterval(TBaseThreadedTicker* ticker, uint32_t interval_ms) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for setting the interval", 464);
  TickSignalBlocker blocker(tick_signal_);
  Thread(465)->SetTimerInterval(ticker, interval_ms);
}

void TTimerEventDispenser::Unregister(TBaseThreadedTicker* ticker) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer available for unregistering", 472);
  TickSignalBlocker blocker(tick_signal_);
  Thread(473)->RemoveTimer(ticker);
}

// The lock covers only the check of thread_; the pointer is used after it is released.
TEventThread* TTimerEventDispenser::Thread(int line) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!thread_) RaiseTimerAssertion("No multiplexing thread", line);
  return thread_.get();
}

}  // namespace tarnby
