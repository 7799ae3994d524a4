/*
 * Converts between TDateTime day counts and calendar fields by way of whole milliseconds rounded
 * to nearest, so decoding, splitting and formatting all see the same instant. Calendar days come
 * from civil-day arithmetic counted from 1970-01-01, shifted by kUnixEpochDays onto the 1899-12-30
 * origin. Now and FromTimeT go through localtime_r, so their results are local wall-clock times.
 */
#include "common/datetime.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/error.h"

namespace tarnby {
namespace {

// Days from 0000-03-01 style civil calendar (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // year's end; for 1970-01-01 this gives era 4, yoe 369, doy 306 and a result of 0.
  y -= m <= 2;
  // Floor division, so years below 0 land in the era beneath.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Shifts to days since 0000-03-01, undoing the subtraction of 719468 in DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Unix day 0 (1970-01-01) is TDateTime day 25569.
constexpr int64_t kUnixEpochDays = 25569;

std::string TwoDigits(int value) {
  char text[16];
  snprintf(text, sizeof text, "%02d", value);
  return text;
}

}  // namespace

int64_t DateTimeToMs(TDateTime value) { return std::llround(value * kMsPerDay); }

TDateTime MsToDateTime(int64_t ms) { return static_cast<double>(ms) / kMsPerDay; }

DateTimeParts DecodeDateTime(TDateTime value) {
  int64_t ms = DateTimeToMs(value);
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // A negative remainder moves one day back: -0.25 becomes day -1 at 18:00, 29 December 1899.
  if (rest < 0) {
    rest += 86400000;
    days -= 1;
  }
  DateTimeParts parts;
  CivilFromDays(days - kUnixEpochDays, parts.year, parts.month, parts.day);
  parts.hour = static_cast<int>(rest / 3600000);
  parts.minute = static_cast<int>(rest / 60000 % 60);
  parts.second = static_cast<int>(rest / 1000 % 60);
  parts.millisecond = static_cast<int>(rest % 1000);
  return parts;
}

// Fields are not checked and carry over arithmetically, so hour 24 yields the next day's midnight.
TDateTime EncodeDateTime(const DateTimeParts& p) {
  int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month),
                               static_cast<unsigned>(p.day)) + kUnixEpochDays;
  int64_t ms = ((static_cast<int64_t>(p.hour) * 60 + p.minute) * 60 + p.second) * 1000 +
               p.millisecond;
  // The fraction is added to the day, so 29 December 1899 at 18:00 gives -0.25, matching
  // DecodeDateTime.
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw ConvertError("Invalid argument to time encode");
  return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMsPerDay;
}

TDateTime FromTimeT(time_t seconds, int millisecond) {
  struct tm local;
  // Two instants in a repeated local hour give the same value, because only the wall-clock fields
  // are kept.
  localtime_r(&seconds, &local);
  DateTimeParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  p.second = local.tm_sec;
  p.millisecond = millisecond;
  return EncodeDateTime(p);
}

TDateTime Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Microseconds are cut down to whole milliseconds.
  return FromTimeT(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

TDateTime DateOf(TDateTime value) {
  int64_t ms = DateTimeToMs(value);
  // Rounds toward earlier days, so times before the origin keep their own date.
  int64_t days = ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime value) {
  int64_t ms = DateTimeToMs(value) % 86400000;
  if (ms < 0) ms += 86400000;
  return static_cast<double>(ms) / kMsPerDay;
}

int DayOfWeek(TDateTime value) {
  // Day 0 of TDateTime (1899-12-30) was a Saturday.
  int64_t days = static_cast<int64_t>(DateOf(value));
  // C++'s % keeps the sign of a negative day count; adding 7 folds it back into 0..6.
  int64_t dow = (days % 7 + 7) % 7;  // 0 = Saturday
  return static_cast<int>(dow == 0 ? 7 : dow);
}

std::string FormatDateTime(const std::string& pattern, TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  std::string out;
  size_t i = 0;
  auto at = [&](const char* token) { return pattern.compare(i, strlen(token), token) == 0; };
  while (i < pattern.size()) {
    // Tokens are tried at each position in this order and are case-sensitive; a lone m or n is
    // copied as text.
    if (at("yyyy")) {
      char text[16];
      snprintf(text, sizeof text, "%04d", p.year);
      out += text;
      i += 4;
    } else if (at("zzz")) {
      char text[16];
      snprintf(text, sizeof text, "%03d", p.millisecond);
      out += text;
      i += 3;
    } else if (at("mm")) {
      out += TwoDigits(p.month), i += 2;
    } else if (at("dd")) {
      out += TwoDigits(p.day), i += 2;
    } else if (at("hh")) {
      out += TwoDigits(p.hour), i += 2;
    } else if (at("nn")) {
      out += TwoDigits(p.minute), i += 2;
    } else if (at("ss")) {
      out += TwoDigits(p.second), i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string FormatTimeOfDay(TDateTime value) { return FormatDateTime("hh:nn:ss", value); }

}  // namespace tarnby
