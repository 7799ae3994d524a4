#include "timer/timer_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnby {
namespace {

TTimerEvent Entry(uint32_t interval_ms) {
  TTimerEvent event;
  event.interval = IntervalToTimeValue(interval_ms);
  return event;
}

std::vector<const TTimerEvent*> Order(TTimerQueue& queue, TTimeValue until) {
  std::vector<const TTimerEvent*> order;
  for (TTimerEvent* e = queue.TakeDue(until); e != nullptr; e = e->next) order.push_back(e);
  return order;
}

TEST(TimerQueue, TimeArithmeticCarriesMicroseconds) {
  struct Case {
    TTimeValue a, b, sum;
  } cases[] = {
      {{5, 999000}, {0, 1000}, {6, 0}},  // exactly 1,000,000 us is the next second
      {{5, 999999}, {0, 2}, {6, 1}},
      {{5, 1}, {2, 3}, {7, 4}},
      {{1700000000, 500000}, IntervalToTimeValue(86400000), {1700086400, 500000}},
  };
  for (const Case& c : cases) {
    TTimeValue sum = AddTime(c.a, c.b);
    EXPECT_EQ(sum.sec, c.sum.sec);
    EXPECT_EQ(sum.usec, c.sum.usec);
  }
  TTimeValue interval = IntervalToTimeValue(1500);
  EXPECT_EQ(interval.sec, 1);
  EXPECT_EQ(interval.usec, 500000);
  EXPECT_LT(CompareTime({1, 999999}, {2, 0}), 0);
  EXPECT_GT(CompareTime({2, 1}, {2, 0}), 0);
  EXPECT_EQ(CompareTime({2, 7}, {2, 7}), 0);
  // Past 2038: seconds do not wrap.
  EXPECT_GT(CompareTime(AddTime({2147483647, 0}, IntervalToTimeValue(1000)), {2147483647, 0}), 0);
}

TEST(TimerQueue, InsertSortsByDueTimeAndPutsLastInsertedFirstAmongEquals) {
  TTimerQueue queue;
  TTimeValue now{1000, 0};
  TTimerEvent first300 = Entry(300), e100 = Entry(100), second300 = Entry(300), e200 = Entry(200);
  EXPECT_TRUE(queue.Insert(&first300, now));
  EXPECT_TRUE(queue.Insert(&e100, now));
  EXPECT_FALSE(queue.Insert(&second300, now));
  EXPECT_FALSE(queue.Insert(&e200, now));
  EXPECT_EQ(queue.Head(), &e100);
  EXPECT_EQ(Order(queue, {1000, 300000}),
            (std::vector<const TTimerEvent*>{&e100, &e200, &second300, &first300}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Head(), nullptr);
}

TEST(TimerQueue, TakeDueCutsTheRunDueByNowIncludingExactlyNow) {
  TTimerQueue queue;
  TTimeValue now{1000, 900000};
  TTimerEvent a = Entry(100), b = Entry(200), c = Entry(300);
  queue.Insert(&c, now);
  queue.Insert(&b, now);
  queue.Insert(&a, now);
  EXPECT_EQ(a.due.sec, 1001);  // 900,000 + 100,000 us carried into the second
  EXPECT_EQ(a.due.usec, 0);
  EXPECT_EQ(queue.TakeDue({1000, 999999}), nullptr);
  EXPECT_EQ(Order(queue, {1001, 100000}), (std::vector<const TTimerEvent*>{&a, &b}));
  EXPECT_EQ(queue.Head(), &c);
  EXPECT_EQ(queue.TakeDue({1001, 199999}), nullptr);
}

TEST(TimerQueue, UnlinkReportsWhetherTheHeadLeft) {
  TTimerQueue queue;
  TTimeValue now{50, 0};
  TTimerEvent a = Entry(10), b = Entry(20), c = Entry(30);
  queue.Insert(&a, now);
  queue.Insert(&b, now);
  queue.Insert(&c, now);
  EXPECT_FALSE(queue.Unlink(&b));
  EXPECT_EQ(b.next, nullptr);
  EXPECT_TRUE(queue.Unlink(&a));
  EXPECT_FALSE(queue.Unlink(&a));  // no longer queued
  EXPECT_EQ(queue.Head(), &c);
  // Moved to a shorter interval it becomes the head again.
  b.interval = IntervalToTimeValue(5);
  EXPECT_TRUE(queue.Insert(&b, now));
  EXPECT_EQ(Order(queue, {60, 0}), (std::vector<const TTimerEvent*>{&b, &c}));
}

}  // namespace
}  // namespace tarnby
