/*
 * Tests TimerQueue on fixed time points: how a due time follows from now plus interval down to
 * microseconds, where Insert places entries and when it reports a new head, which entries TakeDue
 * cuts off, and what Unlink reports. Order drains the queue with one TakeDue call and returns the
 * chain in order, so every test using it also empties the queue up to its bound.
 */
#include "timer/timer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = TimerClock::time_point;

// Seconds and microseconds since the epoch on the timer's clock.
TimePoint At(int64_t sec, int64_t usec) { return TimePoint(seconds(sec) + microseconds(usec)); }

// Only the interval is set; Insert computes due and links next.
TimerEntry Entry(TimerClock::duration interval) {
  TimerEntry entry;
  entry.interval = interval;
  return entry;
}

std::vector<const TimerEntry*> Order(TimerQueue& queue, TimePoint until) {
  std::vector<const TimerEntry*> order;
  for (TimerEntry* e = queue.TakeDue(until); e != nullptr; e = e->next) order.push_back(e);
  return order;
}

TEST(TimerQueue, DueTimeCarriesMicroseconds) {
  struct Case {
    TimePoint now;
    TimerClock::duration interval;
    TimePoint due;
  } cases[] = {
      {At(5, 999000), 1ms, At(6, 0)},  // exactly 1,000,000 us is the next second
      {At(5, 999999), 2us, At(6, 1)},
      {At(5, 1), 2s + 3us, At(7, 4)},
      {At(1700000000, 500000), 86400000ms, At(1700086400, 500000)},
  };
  // Each case gets a fresh queue, so the check rests on due alone; for instance 5 s 999000 us plus
  // 1 ms carries into 6 s 0 us.
  for (const Case& c : cases) {
    TimerQueue queue;
    TimerEntry entry = Entry(c.interval);
    queue.Insert(&entry, c.now);
    EXPECT_EQ(entry.due, c.due);
  }
  // Checks of the clock arithmetic that the cases rely on.
  EXPECT_EQ(TimerClock::duration(1500ms), 1s + 500000us);
  EXPECT_LT(At(1, 999999), At(2, 0));
  EXPECT_GT(At(2, 1), At(2, 0));
  EXPECT_EQ(At(2, 7), At(2, 7));
  // Past 2038: seconds do not wrap.
  EXPECT_GT(At(2147483647, 0) + 1000ms, At(2147483647, 0));
}

TEST(TimerQueue, InsertSortsByDueTimeAndPutsLastInsertedFirstAmongEquals) {
  TimerQueue queue;
  TimePoint now = At(1000, 0);
  TimerEntry first300 = Entry(300ms), e100 = Entry(100ms), second300 = Entry(300ms),
             e200 = Entry(200ms);
  EXPECT_TRUE(queue.Insert(&first300, now));
  EXPECT_TRUE(queue.Insert(&e100, now));
  // second300 walks past e100 (due at 100 ms) and stops before first300, whose due time is not
  // earlier, so it is linked second and is not the head; e200 then lands between e100 and
  // second300.
  EXPECT_FALSE(queue.Insert(&second300, now));
  EXPECT_FALSE(queue.Insert(&e200, now));
  EXPECT_EQ(queue.Head(), &e100);
  // At exactly 300 ms past now every entry is due, first300 included.
  EXPECT_EQ(Order(queue, At(1000, 300000)),
            (std::vector<const TimerEntry*>{&e100, &e200, &second300, &first300}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Head(), nullptr);
}

TEST(TimerQueue, TakeDueCutsTheRunDueByNowIncludingExactlyNow) {
  TimerQueue queue;
  TimePoint now = At(1000, 900000);
  TimerEntry a = Entry(100ms), b = Entry(200ms), c = Entry(300ms);
  queue.Insert(&c, now);
  queue.Insert(&b, now);
  queue.Insert(&a, now);
  EXPECT_EQ(a.due, At(1001, 0));  // 900,000 + 100,000 us carried into the second
  // One microsecond before a is due, nothing is cut.
  EXPECT_EQ(queue.TakeDue(At(1000, 999999)), nullptr);
  // b is due at exactly 1001 s 100000 us and is taken with a; c, due 100 ms later, stays.
  EXPECT_EQ(Order(queue, At(1001, 100000)), (std::vector<const TimerEntry*>{&a, &b}));
  EXPECT_EQ(queue.Head(), &c);
  EXPECT_EQ(queue.TakeDue(At(1001, 199999)), nullptr);
}

TEST(TimerQueue, UnlinkReportsWhetherTheHeadLeft) {
  TimerQueue queue;
  TimePoint now = At(50, 0);
  TimerEntry a = Entry(10ms), b = Entry(20ms), c = Entry(30ms);
  queue.Insert(&a, now);
  queue.Insert(&b, now);
  queue.Insert(&c, now);
  // b sits between a and c, so removing it leaves the head alone, and Unlink clears its next.
  EXPECT_FALSE(queue.Unlink(&b));
  EXPECT_EQ(b.next, nullptr);
  EXPECT_TRUE(queue.Unlink(&a));
  EXPECT_FALSE(queue.Unlink(&a));  // no longer queued
  EXPECT_EQ(queue.Head(), &c);
  // Moved to a shorter interval it becomes the head again.
  b.interval = 5ms;
  EXPECT_TRUE(queue.Insert(&b, now));
  EXPECT_EQ(Order(queue, At(60, 0)), (std::vector<const TimerEntry*>{&b, &c}));
}

}  // namespace
}  // namespace tarnby
