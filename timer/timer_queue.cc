#include "timer/timer_queue.h"

#include <sys/time.h>

#include "common/error.h"
#include "timer/timer_assert.h"

namespace tarnby {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

void SetDueTime(TTimerEvent* event, TTimeValue now) {
  if (event == nullptr) RaiseTimerAssertion("No timer event", 292);
  event->due = AddTime(now, event->interval);
}

}  // namespace

TTimeValue IntervalToTimeValue(uint32_t interval_ms) {
  return {interval_ms / 1000, static_cast<int64_t>(interval_ms % 1000) * 1000};
}

TTimeValue AddTime(TTimeValue a, TTimeValue b) {
  TTimeValue sum{a.sec + b.sec, a.usec + b.usec};
  if (sum.usec >= kMicrosPerSecond) {
    sum.usec -= kMicrosPerSecond;
    ++sum.sec;
  }
  return sum;
}

int CompareTime(TTimeValue a, TTimeValue b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  if (a.usec != b.usec) return a.usec < b.usec ? -1 : 1;
  return 0;
}

TTimeValue CurrentTime() {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) RaiseLastOSError();
  return {now.tv_sec, now.tv_usec};
}

TTimerQueue::TTimerQueue() { sentinel_.next = &sentinel_; }

bool TTimerQueue::Insert(TTimerEvent* event, TTimeValue now) {
  if (event == nullptr) RaiseTimerAssertion("No timer event passed for queueing", 705);
  SetDueTime(event, now);
  TTimerEvent* before = &sentinel_;
  while (before->next != &sentinel_ && CompareTime(before->next->due, event->due) < 0) {
    before = before->next;
  }
  event->next = before->next;
  before->next = event;
  return before == &sentinel_;
}

TTimerEvent* TTimerQueue::Find(const TBaseThreadedTicker* timer) {
  for (TTimerEvent* e = sentinel_.next; e != &sentinel_; e = e->next) {
    if (e->timer == timer) return e;
  }
  return nullptr;
}

bool TTimerQueue::Unlink(TTimerEvent* event) {
  for (TTimerEvent* before = &sentinel_; before->next != &sentinel_; before = before->next) {
    if (before->next == event) {
      before->next = event->next;
      event->next = nullptr;
      return before == &sentinel_;
    }
  }
  return false;
}

TTimerEvent* TTimerQueue::TakeDue(TTimeValue now) {
  TTimerEvent* last_due = nullptr;
  for (TTimerEvent* e = sentinel_.next; e != &sentinel_ && CompareTime(e->due, now) <= 0;
       e = e->next) {
    last_due = e;
  }
  if (last_due == nullptr) return nullptr;
  TTimerEvent* first = sentinel_.next;
  sentinel_.next = last_due->next;
  last_due->next = nullptr;
  return first;
}

}  // namespace tarnby
