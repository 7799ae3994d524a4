/*
 * Converts between system_clock moments and zone-less LocalTime values through localtime_r and
 * mktime, and renders them as fixed zero-padded text. The two conversions follow whatever TZ is
 * active when called; FormatUtc uses gmtime_r and does not. Fields come from floor<days>, so times
 * before 1970 still split into a date and a time of day.
 */
#include "common/local_time.h"

#include <time.h>

#include <cstdio>

#include "common/error.h"

namespace tarnby {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;

// Pads with zeros to at least width digits; wider values are not cut, so 12345 at width 4 stays
// 12345.
std::string Digits(int width, long long value) {
  char text[32];
  snprintf(text, sizeof text, "%0*lld", width, value);
  return text;
}

}  // namespace

LocalTime LocalNow() { return ToLocalTime(std::chrono::system_clock::now()); }

LocalTime ToLocalTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor, not truncation: a moment at -1.5 ms becomes -2 ms, so the remainder added below is
  // always 0 to 999 ms.
  const auto ms = floor<milliseconds>(moment);
  const auto whole_seconds = floor<seconds>(ms);
  const time_t since_epoch = static_cast<time_t>(whole_seconds.time_since_epoch().count());
  // The C library knows the zone's rules, its changes of offset included.
  struct tm local {};
  localtime_r(&since_epoch, &local);
  // The date is rebuilt from the broken-down fields, then hours, minutes, seconds and the
  // millisecond remainder are added: 13:07:01.999 UTC under UTC0 gives that day plus 13 h 7 min 1
  // s 999 ms.
  const local_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return LocalTime{day} + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec} +
         (ms - whole_seconds);
}

std::chrono::system_clock::time_point ToSystemTime(LocalTime t) {
  using namespace std::chrono;
  const local_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{t - day};
  struct tm fields {};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  fields.tm_isdst = -1;  // whatever the zone says for that day
  // mktime reads the fields as local time and gives whole seconds, so the milliseconds are added
  // back afterwards; under CET in winter, 14:00 local comes back as 13:00 UTC.
  return system_clock::from_time_t(mktime(&fields)) + clock.subseconds();
}

std::string FormatUtc(std::chrono::system_clock::time_point moment) {
  const time_t since_epoch =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  struct tm fields {};
  gmtime_r(&since_epoch, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

milliseconds TimeOfDay(LocalTime t) { return t - floor<days>(t); }

milliseconds MakeTimeOfDay(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw ConvertError("Invalid argument to time encode");
  return std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} +
         milliseconds{millisecond};
}

std::string FormatDate(LocalTime t) {
  const std::chrono::year_month_day date{floor<days>(t)};
  return Digits(4, static_cast<int>(date.year())) + "-" +
         Digits(2, static_cast<unsigned>(date.month())) + "-" +
         Digits(2, static_cast<unsigned>(date.day()));
}

std::string FormatClock(LocalTime t, std::string_view separator) {
  return FormatHms(TimeOfDay(t), separator);
}

std::string FormatDateTime(LocalTime t) { return FormatDate(t) + " " + FormatClock(t); }

std::string FormatHms(milliseconds value, std::string_view separator) {
  // % keeps the sign of value, so a negative remainder is moved into the day: -1 ms becomes
  // 86,399,999 ms, shown as 23:59:59; hh_mm_ss then drops the milliseconds.
  milliseconds in_day = value % days{1};
  if (in_day < milliseconds::zero()) in_day += days{1};
  const std::chrono::hh_mm_ss<milliseconds> fields{in_day};
  std::string text = Digits(2, fields.hours().count());
  text += separator;
  text += Digits(2, fields.minutes().count());
  text += separator;
  text += Digits(2, fields.seconds().count());
  return text;
}

std::string FormatLocalTime(std::string_view pattern, LocalTime t) {
  const std::chrono::year_month_day date{floor<days>(t)};
  const std::chrono::hh_mm_ss<milliseconds> clock{TimeOfDay(t)};
  std::string out;
  size_t i = 0;
  auto at = [&](std::string_view token) { return pattern.substr(i, token.size()) == token; };
  // Longer tokens first, as the patterns have always been read.
  while (i < pattern.size()) {
    if (at("yyyy")) {
      out += Digits(4, static_cast<int>(date.year())), i += 4;
    } else if (at("zzz")) {
      out += Digits(3, clock.subseconds().count()), i += 3;
    } else if (at("mm")) {
      out += Digits(2, static_cast<unsigned>(date.month())), i += 2;
    } else if (at("dd")) {
      out += Digits(2, static_cast<unsigned>(date.day())), i += 2;
    } else if (at("hh")) {
      out += Digits(2, clock.hours().count()), i += 2;
    } else if (at("nn")) {
      out += Digits(2, clock.minutes().count()), i += 2;
    } else if (at("ss")) {
      out += Digits(2, clock.seconds().count()), i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace tarnby
