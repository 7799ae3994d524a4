// The multiplexing thread's queue of due timers: a sorted, circular singly
// linked list with a sentinel. Entries are owned by their tickers; the queue
// only links them. Not locked: the owner of the queue serialises all calls.
#pragma once

#include <cstdint>

namespace tarnby {

class TBaseThreadedTicker;

// A wall-clock time or a duration; usec always stays below 1,000,000.
struct TTimeValue {
  int64_t sec = 0;
  int64_t usec = 0;
};

TTimeValue IntervalToTimeValue(uint32_t interval_ms);
TTimeValue AddTime(TTimeValue a, TTimeValue b);
// <0, 0 or >0 as a is earlier than, equal to or later than b.
int CompareTime(TTimeValue a, TTimeValue b);
// The wall clock (gettimeofday); raises the OS error if it cannot be read.
TTimeValue CurrentTime();

// One queued timer. Plain data, reset to its initial state when it leaves the
// queue; `next` is null while the entry is not linked (and in the last entry
// of a chain that TakeDue returns).
struct TTimerEvent {
  TTimeValue due;
  TTimeValue interval;
  TBaseThreadedTicker* timer = nullptr;
  TTimerEvent* next = nullptr;
  bool requeue = false;
};

class TTimerQueue {
 public:
  TTimerQueue();
  TTimerQueue(const TTimerQueue&) = delete;
  TTimerQueue& operator=(const TTimerQueue&) = delete;

  bool Empty() const { return sentinel_.next == &sentinel_; }
  // The earliest entry, or null when the queue is empty.
  TTimerEvent* Head() { return Empty() ? nullptr : sentinel_.next; }

  // Sets the entry's due time to now plus its interval and links it before
  // the first entry due at the same time or later, so that among entries due
  // together the one inserted last comes first. Returns whether it became
  // the head.
  bool Insert(TTimerEvent* event, TTimeValue now);

  // The first entry of that ticker, or null.
  TTimerEvent* Find(const TBaseThreadedTicker* timer);

  // Unlinks a linked entry; returns whether it was the head.
  bool Unlink(TTimerEvent* event);

  // Cuts off the run of entries due at `now` (due time not later than now)
  // and returns it as a chain in queue order whose last entry's next is null;
  // null when nothing is due.
  TTimerEvent* TakeDue(TTimeValue now);

 private:
  TTimerEvent sentinel_;
};

}  // namespace tarnby
