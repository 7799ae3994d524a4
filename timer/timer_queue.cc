/*
 * Keeps timer entries in due order on a circular singly linked list whose sentinel is both start
 * and end, so an empty queue is the sentinel linked to itself. Insert and Unlink report whether
 * the head changed, and TakeDue detaches the whole due prefix at once, leaving the sentinel
 * pointing at the first entry still pending.
 */
#include "timer/timer_queue.h"

#include "timer/timer_assert.h"

namespace tarnby {

TimerQueue::TimerQueue() { sentinel_.next = &sentinel_; }

bool TimerQueue::Insert(TimerEntry* entry, TimerClock::time_point now) {
  if (entry == nullptr) RaiseTimerAssertion("No timer event passed for queueing", 705);
  entry->due = now + entry->interval;
  TimerEntry* before = &sentinel_;
  while (before->next != &sentinel_ && before->next->due < entry->due) before = before->next;
  entry->next = before->next;
  before->next = entry;
  // before is still the sentinel only when no entry was due earlier.
  return before == &sentinel_;
}

TimerEntry* TimerQueue::Find(const Ticker* ticker) {
  for (TimerEntry* e = sentinel_.next; e != &sentinel_; e = e->next) {
    if (e->ticker == ticker) return e;
  }
  return nullptr;
}

bool TimerQueue::Unlink(TimerEntry* entry) {
  for (TimerEntry* before = &sentinel_; before->next != &sentinel_; before = before->next) {
    if (before->next == entry) {
      before->next = entry->next;
      entry->next = nullptr;
      return before == &sentinel_;
    }
  }
  // An entry not found leaves the queue unchanged and reports false.
  return false;
}

TimerEntry* TimerQueue::TakeDue(TimerClock::time_point now) {
  TimerEntry* last_due = nullptr;
  for (TimerEntry* e = sentinel_.next; e != &sentinel_ && e->due <= now; e = e->next) {
    last_due = e;
  }
  if (last_due == nullptr) return nullptr;
  TimerEntry* first = sentinel_.next;
  sentinel_.next = last_due->next;
  last_due->next = nullptr;
  return first;
}

}  // namespace tarnby
