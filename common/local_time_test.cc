/*
 * Checks LocalTime calendar fields, conversions to and from system_clock under several POSIX TZ
 * rules, and the fixed formats. Zone-dependent cases run inside a ZoneOverride, which sets TZ and
 * calls tzset before the conversions and restores the earlier setting when it leaves scope, so no
 * case leaks its zone into another or into later tests.
 */
#include "common/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace tarnby {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a LocalTime from a date and a time of day with no zone conversion, so expected values do
// not depend on TZ.
LocalTime At(year_month_day date, milliseconds time_of_day) {
  return LocalTime{local_days{date}} + time_of_day;
}

// Sets the time zone for one test (POSIX rules, so no zone database is needed) and
// restores the process's own afterwards.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    // The old value is copied before setenv, since a later setenv may replace the string that
    // getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An empty old_ means TZ was unset before, which differs from TZ set to an empty string, so the
  // variable is removed rather than set.
  ~ZoneOverride() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, CalendarFieldsOfALocalTime) {
  const LocalTime t = At(2024y / 1 / 31, 14h + 5min + 9s + 42ms);
  EXPECT_EQ(year_month_day{floor<days>(t)}, 2024y / 1 / 31);
  const hh_mm_ss<milliseconds> clock{TimeOfDay(t)};
  EXPECT_EQ(clock.hours(), 14h);
  EXPECT_EQ(clock.minutes(), 5min);
  EXPECT_EQ(clock.seconds(), 9s);
  EXPECT_EQ(clock.subseconds(), 42ms);
}

TEST(LocalTime, DayOfWeekCountsFromSunday) {
  EXPECT_EQ(weekday{floor<days>(At(2024y / 1 / 28, 23h + 59min))}, Sunday);
  EXPECT_EQ(weekday{floor<days>(At(2024y / 1 / 31, 0ms))}, Wednesday);
  EXPECT_EQ(weekday{floor<days>(At(2024y / 2 / 3, 12h))}, Saturday);
  // The bit of DaysOfWeek: 1 Sunday, 2 Monday, ... 64 Saturday.
  EXPECT_EQ(weekday{floor<days>(At(2024y / 1 / 28, 0ms))}.c_encoding(), 0u);
  EXPECT_EQ(weekday{floor<days>(At(2024y / 2 / 3, 0ms))}.c_encoding(), 6u);
}

TEST(LocalTime, SystemTimeBecomesTheZonesWallClockAndBack) {
  const sys_days jan31{2024y / 1 / 31};
  const sys_days jul1{2024y / 7 / 1};
  struct Case {
    const char* zone;
    system_clock::time_point moment;
    LocalTime local;
  } cases[] = {
      {"UTC0", jan31 + 13h + 7min + 1s + 999ms, At(2024y / 1 / 31, 13h + 7min + 1s + 999ms)},
      // Central Europe: one hour ahead in winter, two in summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", jan31 + 13h, At(2024y / 1 / 31, 14h)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", jul1 + 13h, At(2024y / 7 / 1, 15h)},
      // Behind UTC, across midnight to the day before.
      {"EST5", jan31 + 2h + 500ms, At(2024y / 1 / 30, 21h + 500ms)},
      // Sub-millisecond parts are cut, never rounded up.
      {"UTC0", jan31 + 999999us, At(2024y / 1 / 31, 999ms)},
  };
  // zone lives for one iteration only, so each case starts from the restored process zone.
  for (const Case& c : cases) {
    ZoneOverride zone(c.zone);
    EXPECT_EQ(FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", ToLocalTime(c.moment)),
              FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", c.local))
        << c.zone;
    // And back: the local time names the same moment, to the millisecond.
    EXPECT_EQ(ToSystemTime(c.local), floor<milliseconds>(c.moment)) << c.zone;
  }
}

TEST(LocalTime, FixedFormats) {
  const LocalTime t = At(2024y / 3 / 5, 7h + 4min + 9s + 42ms);
  EXPECT_EQ(FormatDate(t), "2024-03-05");
  EXPECT_EQ(FormatClock(t), "07:04:09");
  EXPECT_EQ(FormatClock(t, "-"), "07-04-09");
  EXPECT_EQ(FormatClock(t, ""), "070409");
  EXPECT_EQ(FormatDateTime(t), "2024-03-05 07:04:09");
}

TEST(LocalTime, UtcTextIgnoresTheZoneAndCutsToTheSecond) {
  const system_clock::time_point moment = sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999ms;
  // The same instant under zones on both sides of UTC, one with summer time, must print
  // identically.
  for (const char* zone : {"UTC0", "EST5", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneOverride override_zone(zone);
    EXPECT_EQ(FormatUtc(moment), "2024-12-31T23:59:59Z") << zone;
  }
}

TEST(LocalTime, FormatPatterns) {
  const LocalTime t = At(2024y / 3 / 5, 7h + 4min + 9s + 42ms);
  EXPECT_EQ(FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-03-05 07:04:09.042");
  // Characters that are not tokens, such as the brackets and x, pass through unchanged.
  EXPECT_EQ(FormatLocalTime("hh-nn-ss [x]", t), "07-04-09 [x]");
}

TEST(LocalTime, HmsDropsDaysAndCutsMilliseconds) {
  struct {
    nanoseconds value;
    const char* shown;
  } cases[] = {
      {24h, "00:00:00"},         // exactly 24 hours
      {25h, "01:00:00"},         // 25 hours wrap
      {1h - 1ms, "00:59:59"},    // 59:59.999
      {1h - 400us, "01:00:00"},  // rounds to whole ms first
      {0ms, "00:00:00"},
      {-1ms, "23:59:59"},  // before midnight
      {48h + 2h + 3min, "02:03:00"},
  };
  // The count streamed on failure is in nanoseconds, the type of the table's values.
  for (const auto& c : cases) EXPECT_EQ(FormatHms(c.value), c.shown) << c.value.count();
  EXPECT_EQ(FormatHms(23h + 5min + 9s, ""), "230509");
}

TEST(LocalTime, MakeTimeOfDayRefusesOutOfRange) {
  EXPECT_EQ(MakeTimeOfDay(6, 0, 0, 0), 6h);
  // The largest accepted fields give one millisecond before midnight, 86,399,999 ms.
  EXPECT_EQ(MakeTimeOfDay(23, 59, 59, 999), 24h - 1ms);
  EXPECT_THROW(MakeTimeOfDay(24, 0, 0, 0), ConvertError);
  EXPECT_THROW(MakeTimeOfDay(0, 0, 0, 1000), ConvertError);
  EXPECT_THROW(MakeTimeOfDay(-1, 0, 0, 0), ConvertError);
  // Beyond the type, the exact message text is pinned here.
  try {
    MakeTimeOfDay(1, 60, 0, 0);
    FAIL();
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to time encode");
  }
}

TEST(LocalTime, DateAndTimeParts) {
  const LocalTime t = At(2024y / 1 / 31, 18h);
  EXPECT_EQ(TimeOfDay(t), 18h);
  // Flooring to days and adding the time of day back rebuilds the original value exactly.
  EXPECT_EQ(floor<days>(t) + 18h, t);
}

}  // namespace
}  // namespace tarnby
