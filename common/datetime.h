// Date-time values as the configuration and the logs see them: a double counting
// days since 1899-12-30, whose fraction is the time of day (0.25 = 06:00).
// Local time throughout; plain functions, safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tarnby {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The local clock with millisecond resolution.
TDateTime Now();

// Whole milliseconds since the epoch of TDateTime, rounded to nearest.
int64_t DateTimeToMs(TDateTime value);
TDateTime MsToDateTime(int64_t ms);

DateTimeParts DecodeDateTime(TDateTime value);
TDateTime EncodeDateTime(const DateTimeParts& parts);

// Raises ConvertError "Invalid argument to time encode" when out of range.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);

TDateTime DateOf(TDateTime value);  // midnight of that day
TDateTime TimeOf(TDateTime value);  // fraction of the day only

// 1 for Sunday up to 7 for Saturday.
int DayOfWeek(TDateTime value);

// Patterns: yyyy mm dd hh nn ss zzz; any other character is copied.
std::string FormatDateTime(const std::string& pattern, TDateTime value);

// A duration or time of day as "hh:nn:ss": rounded to whole milliseconds,
// whole days dropped, milliseconds cut off.
std::string FormatTimeOfDay(TDateTime value);

TDateTime FromTimeT(time_t seconds, int millisecond = 0);

}  // namespace tarnby
