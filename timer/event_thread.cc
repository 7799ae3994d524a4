#include "timer/event_thread.h"

#include <chrono>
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

// Due times are wall-clock times, so the waits use the wall clock too: moving
// the clock forward makes due timers tick at once.
std::chrono::system_clock::time_point Deadline(TTimeValue due) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(due.sec) + std::chrono::microseconds(due.usec)));
}

}  // namespace

TEventThread::~TEventThread() {
  if (!thread_.joinable()) return;
  {
    // Set and signalled under the lock: the body tests the flag under the
    // same lock and keeps it until it waits, so this wake-up cannot be lost.
    std::lock_guard<std::mutex> guard(lock_);
    terminated_ = true;
    condition_.notify_one();
  }
  thread_.join();
}

void TEventThread::Start() {
  try {
    thread_ = std::thread([this] {
      try {
        Execute();
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        fatal_ = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    RaiseThreadError(e.code().value());
  }
}

std::exception_ptr TEventThread::FatalError() {
  std::lock_guard<std::mutex> guard(lock_);
  return fatal_;
}

bool TEventThread::InsertTimer(TBaseThreadedTicker* ticker, uint32_t interval_ms) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer passed for calling on insertion", 687);
  if (interval_ms == 0) RaiseTimerAssertion("Assertion failure", 688);
  TTimerEvent* event = &ticker->event_;
  TTimeValue now = CurrentTime();
  bool head;
  {
    auto lock = TakeLock(lock_);
    event->timer = ticker;
    event->interval = IntervalToTimeValue(interval_ms);
    head = queue_.Insert(event, now);
    ticker->enabled_ = true;
  }
  if (head) condition_.notify_one();
  return head;
}

void TEventThread::SetTimerInterval(TBaseThreadedTicker* ticker, uint32_t interval_ms) {
  if (ticker == nullptr) RaiseTimerAssertion("No timer passed to set interval", 753);
  if (interval_ms == 0) RaiseTimerAssertion("Assertion failure", 754);
  TTimeValue now = CurrentTime();
  bool head = false;
  {
    auto lock = TakeLock(lock_);
    if (TTimerEvent* event = queue_.Find(ticker)) {
      event->interval = IntervalToTimeValue(interval_ms);
      queue_.Unlink(event);
      head = queue_.Insert(event, now);
    }
  }
  if (head) condition_.notify_one();
}

void TEventThread::RemoveTimer(TBaseThreadedTicker* ticker) {
  auto lock = TakeLock(lock_);
  TTimerEvent* event = queue_.Find(ticker);
  if (event == nullptr) {
    // A failed tick may have dropped the entry after the owner last looked.
    if (ticker != nullptr && !ticker->enabled_) return;
    RaiseTimerAssertion("Could not find timer for removal from queue", 588);
  }
  queue_.Unlink(event);
  Release(event);
}

void TEventThread::Execute() {
  for (;;) {
    auto lock = TakeLock(lock_);
    if (terminated_) return;
    ProcessDueEntries();
    // Any wake-up, timed out, signalled or spurious, only leads to a new
    // pass; the pass decides what is due.
    if (TTimerEvent* head = queue_.Head()) {
      condition_.wait_until(lock, Deadline(head->due));
    } else {
      condition_.wait(lock);
    }
  }
}

void TEventThread::ProcessDueEntries() {
  // One clock reading for the whole pass: every requeued entry is next due
  // one interval after the start of the pass.
  TTimeValue now = CurrentTime();
  TTimerEvent* due = queue_.TakeDue(now);
  for (TTimerEvent* event = due; event != nullptr; event = event->next) {
    event->requeue = GuardedTick(event);
  }
  while (due != nullptr) {
    TTimerEvent* event = due;
    due = event->next;
    event->next = nullptr;
    if (event->requeue) {
      queue_.Insert(event, now);
    } else {
      Release(event);
    }
  }
}

bool TEventThread::GuardedTick(TTimerEvent* event) {
  if (event == nullptr) RaiseTimerAssertion("No timer event", 657);
  if (event->timer == nullptr) RaiseTimerAssertion("No timer associated with event", 658);
  try {
    return event->timer->HandleTick();
  } catch (...) {
    // A failing ticker is dropped (see Release); the others go on.
    return false;
  }
}

void TEventThread::Release(TTimerEvent* event) {
  TBaseThreadedTicker* ticker = event->timer;
  *event = TTimerEvent{};
  // A ticker is enabled exactly while it has an entry.
  if (ticker != nullptr) ticker->enabled_ = false;
}

}  // namespace tarnby
