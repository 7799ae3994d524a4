/*
 * Checks the calendar round trip, fixed points of the day count, weekday numbering, format tokens,
 * the wrapping and rounding of times of day, and EncodeTime's range check.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace tarnby {
namespace {

TEST(DateTime, EncodeDecodeRoundTrip) {
  DateTimeParts p{2024, 1, 31, 14, 5, 9, 42};
  DateTimeParts q = DecodeDateTime(EncodeDateTime(p));
  EXPECT_EQ(std::make_tuple(q.year, q.month, q.day, q.hour, q.minute, q.second, q.millisecond),
            std::make_tuple(2024, 1, 31, 14, 5, 9, 42));
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  // 1899 ends two days after the origin, so 1900-01-01 is day 2, and 06:00 adds 0.25.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1900, 1, 1, 6, 0, 0, 0}), 2.25);
}

TEST(DateTime, DayOfWeekCountsFromSunday) {
  EXPECT_EQ(DayOfWeek(EncodeDateTime({2024, 1, 28, 23, 59, 0, 0})), 1);  // Sunday
  EXPECT_EQ(DayOfWeek(EncodeDateTime({2024, 1, 31, 0, 0, 0, 0})), 4);    // Wednesday
  EXPECT_EQ(DayOfWeek(EncodeDateTime({2024, 2, 3, 12, 0, 0, 0})), 7);    // Saturday
}

TEST(DateTime, FormatPatterns) {
  TDateTime t = EncodeDateTime({2024, 3, 5, 7, 4, 9, 42});
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-03-05 07:04:09.042");
  EXPECT_EQ(FormatDateTime("hh-nn-ss [x]", t), "07-04-09 [x]");
}

TEST(DateTime, TimeOfDayDropsDaysAndCutsMilliseconds) {
  struct {
    double days;
    const char* shown;
  } cases[] = {
      {1.0, "00:00:00"},                          // exactly 24 hours
      {25.0 / 24, "01:00:00"},                    // 25 hours wrap
      {(3600000.0 - 1) / kMsPerDay, "00:59:59"},  // 59:59.999
      {(3600000.0 - 0.4) / kMsPerDay, "01:00:00"},  // rounds to whole ms first
      {0.0, "00:00:00"},
  };
  // The fourth case is 3599999.6 ms, which rounds to 3600000 and so shows a full hour rather than
  // 00:59:59.
  for (const auto& c : cases) EXPECT_EQ(FormatTimeOfDay(c.days), c.shown) << c.days;
}

TEST(DateTime, EncodeTimeRefusesOutOfRange) {
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), ConvertError);
  // The try block checks the message text, which EXPECT_THROW does not.
  try {
    EncodeTime(1, 60, 0, 0);
    FAIL();
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to time encode");
  }
}

TEST(DateTime, DateAndTimeParts) {
  TDateTime t = EncodeDateTime({2024, 1, 31, 18, 0, 0, 0});
  EXPECT_DOUBLE_EQ(TimeOf(t), 0.75);
  // Adding the fraction back to midnight rebuilds the value.
  EXPECT_DOUBLE_EQ(DateOf(t) + 0.75, t);
}

}  // namespace
}  // namespace tarnby
