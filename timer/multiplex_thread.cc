#include "timer/multiplex_thread.h"

#include <system_error>

#include "common/error.h"
#include "timer/threaded_timer.h"
#include "timer/timer_assert.h"

namespace tarnby {

namespace {

std::unique_lock<std::mutex> TakeLock(std::mutex& mutex) {
  try {
    return std::unique_lock<std::mutex>(mutex);
  } catch (const std::system_error& e) {
    RaiseThreadError(e.code().value());
  }
}

}  // namespace

MultiplexThread::MultiplexThread() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) {
      try {
        Run(stop);
      } catch (...) {
        std::lock_guard<std::mutex> guard(mutex_);
        fatal_ = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    RaiseThreadError(e.code().value());
  }
}

std::exception_ptr MultiplexThread::FatalError() {
  std::lock_guard<std::mutex> guard(mutex_);
  return fatal_;
}

bool MultiplexThread::Insert(Ticker* ticker, std::chrono::milliseconds interval) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer passed for calling on insertion", 687);
  if (interval <= interval.zero()) RaiseTimerAssertion("Assertion failure", 688);
  TimerEntry* entry = &ticker->entry_;
  const TimerClock::time_point now = TimerClock::now();
  bool head;
  {
    auto lock = TakeLock(mutex_);
    entry->ticker = ticker;
    entry->interval = interval;
    head = queue_.Insert(entry, now);
    ticker->enabled_ = true;
    if (head) head_changed_ = true;
  }
  if (head) wake_.notify_one();
  return head;
}

void MultiplexThread::SetInterval(Ticker* ticker, std::chrono::milliseconds interval) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer passed to set interval", 753);
  if (interval <= interval.zero()) RaiseTimerAssertion("Assertion failure", 754);
  const TimerClock::time_point now = TimerClock::now();
  bool head = false;
  {
    auto lock = TakeLock(mutex_);
    if (TimerEntry* entry = queue_.Find(ticker)) {
      entry->interval = interval;
      queue_.Unlink(entry);
      head = queue_.Insert(entry, now);
      if (head) head_changed_ = true;
    }
  }
  if (head) wake_.notify_one();
}

void MultiplexThread::Remove(Ticker* ticker) {
  auto lock = TakeLock(mutex_);
  TimerEntry* entry = queue_.Find(ticker);
  if (entry == nullptr) {
    // A failed tick may have dropped the entry after the owner last looked.
    if (ticker != nullptr && !ticker->enabled_) return;
    RaiseTimerAssertion("Could not find timer for removal from queue", 588);
  }
  queue_.Unlink(entry);
  Release(entry);
}

void MultiplexThread::Run(std::stop_token stop) {
  auto lock = TakeLock(mutex_);
  // The lock is held from each test of the stop request until the wait
  // begins, and a stop request wakes the wait, so a stop cannot be missed.
  while (!stop.stop_requested()) {
    ProcessDueEntries();
    head_changed_ = false;
    // A deadline, a new head or a stop request each lead to a new pass; the
    // pass decides what is due.
    auto head_changed = [this] { return head_changed_; };
    if (TimerEntry* head = queue_.Head()) {
      // A copy: the wait reads its deadline again after giving up the lock,
      // when the entry may already be changed or gone.
      const TimerClock::time_point deadline = head->due;
      wake_.wait_until(lock, stop, deadline, head_changed);
    } else {
      wake_.wait(lock, stop, head_changed);
    }
  }
}

void MultiplexThread::ProcessDueEntries() {
  // One clock reading for the whole pass: every requeued entry is next due
  // one interval after the start of the pass.
  const TimerClock::time_point now = TimerClock::now();
  TimerEntry* due = queue_.TakeDue(now);
  for (TimerEntry* entry = due; entry != nullptr; entry = entry->next) {
    entry->requeue = GuardedTick(entry);
  }
  while (due != nullptr) {
    TimerEntry* entry = due;
    due = entry->next;
    entry->next = nullptr;
    if (entry->requeue) {
      queue_.Insert(entry, now);
    } else {
      Release(entry);
    }
  }
}

bool MultiplexThread::GuardedTick(TimerEntry* entry) {
  if (entry == nullptr) RaiseTimerAssertion("No timer event", 657);
  if (entry->ticker == nullptr) RaiseTimerAssertion("No timer associated with event", 658);
  try {
    return entry->ticker->HandleTick();
  } catch (...) {
    // A failing ticker is dropped (see Release); the others go on.
    return false;
  }
}

void MultiplexThread::Release(TimerEntry* entry) {
  Ticker* ticker = entry->ticker;
  *entry = TimerEntry{};
  // A ticker is enabled exactly while it has an entry.
  if (ticker != nullptr) ticker->enabled_ = false;
}

}  // namespace tarnby
