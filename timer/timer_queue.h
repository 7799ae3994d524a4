// The multiplexing thread's queue of due timers: a sorted, circular singly
// linked list with a sentinel. Entries are owned by their tickers; the queue
// only links them. Not locked: the owner of the queue serialises all calls.
#pragma once

#include <chrono>

namespace tarnby {

class Ticker;

// Due times are wall-clock times, and the multiplexing thread waits on the
// same clock: moving the clock forward makes due timers tick at once.
using TimerClock = std::chrono::system_clock;

// One queued timer. Plain data, reset to its initial state when it leaves the
// queue; `next` is null while the entry is not linked (and in the last entry
// of a chain that TakeDue returns).
struct TimerEntry {
  TimerClock::time_point due;
  TimerClock::duration interval{};
  Ticker* ticker = nullptr;
  TimerEntry* next = nullptr;
  bool requeue = false;
};

class TimerQueue {
 public:
  TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  bool Empty() const { return sentinel_.next == &sentinel_; }
  // The earliest entry, or null when the queue is empty.
  TimerEntry* Head() { return Empty() ? nullptr : sentinel_.next; }

  // Sets the entry's due time to now plus its interval and links it before
  // the first entry due at the same time or later, so that among entries due
  // together the one inserted last comes first. Returns whether it became
  // the head.
  bool Insert(TimerEntry* entry, TimerClock::time_point now);

  // The first entry of that ticker, or null.
  TimerEntry* Find(const Ticker* ticker);

  // Unlinks a linked entry; returns whether it was the head.
  bool Unlink(TimerEntry* entry);

  // Cuts off the run of entries due at `now` (due time not later than now)
  // and returns it as a chain in queue order whose last entry's next is null;
  // null when nothing is due.
  TimerEntry* TakeDue(TimerClock::time_point now);

 private:
  TimerEntry sentinel_;
};

}  // namespace tarnby
