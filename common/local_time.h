// Local wall-clock time as the schedule, the configuration, file names and logs see
// it, and the fixed texts it is shown in. Plain functions, safe on any thread.
//
// A LocalTime is this machine's local date and time to the millisecond with no zone
// attached, so schedule arithmetic is plain arithmetic on days and milliseconds. Its
// calendar fields come from std::chrono: year_month_day{floor<days>(t)},
// weekday{floor<days>(t)}, hh_mm_ss{TimeOfDay(t)}. Times of day are milliseconds since
// midnight; elapsed times are measured with steady_clock and shown with FormatHms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnby {

using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

// The local clock now.
LocalTime LocalNow();
// moment as this machine's local time, cut to the millisecond.
LocalTime ToLocalTime(std::chrono::system_clock::time_point moment);
// The moment a local time stands for, by the zone's rules for that day. A time
// that a change of offset skips or repeats is taken as the C library's mktime takes it.
std::chrono::system_clock::time_point ToSystemTime(LocalTime t);

// Milliseconds since t's local midnight.
std::chrono::milliseconds TimeOfDay(LocalTime t);

// A time of day from its fields. Raises ConvertError "Invalid argument to time
// encode" unless hour is 0-23, minute and second 0-59 and millisecond 0-999.
std::chrono::milliseconds MakeTimeOfDay(int hour, int minute, int second, int millisecond = 0);

// "yyyy-mm-dd".
std::string FormatDate(LocalTime t);
// "hh:mm:ss" of t's time of day, the fields joined by separator ("hh-mm-ss", "hhmmss").
std::string FormatClock(LocalTime t, std::string_view separator = ":");
// "yyyy-mm-dd hh:mm:ss".
std::string FormatDateTime(LocalTime t);
// "2026-12-13T03:08:53Z": the moment in UTC, whole seconds (the form of the
// machine-readable outputs, which must not depend on this machine's zone).
std::string FormatUtc(std::chrono::system_clock::time_point moment);

// A duration or a time of day as "hh:mm:ss" (fields joined by separator): rounded to
// whole milliseconds, whole days dropped, the milliseconds cut off. So 59:59.999
// shows as "00:59:59", 24 hours as "00:00:00", and -1 ms as "23:59:59".
std::string FormatHms(std::chrono::milliseconds value, std::string_view separator = ":");
template <class Rep, class Period>
std::string FormatHms(std::chrono::duration<Rep, Period> value, std::string_view separator = ":") {
  return FormatHms(std::chrono::round<std::chrono::milliseconds>(value), separator);
}

// t by a pattern, as the event log's file lines stamp their time: "yyyy", "mm", "dd",
// "hh", "nn" (minutes), "ss" and "zzz" (milliseconds) are replaced by t's fields with
// leading zeros; any other character is copied.
std::string FormatLocalTime(std::string_view pattern, LocalTime t);

}  // namespace tarnby
