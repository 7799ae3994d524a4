#include "daemon/schedule_time.h"

#include <cstdlib>

namespace tarnby {

// Both readings are whole milliseconds, so the differences are taken in
// integer milliseconds: as doubles a whole day can come out one short.

TDateTime NextOccurrenceAt(TDateTime now, TDateTime time_of_day) {
  const int64_t now_ms = DateTimeToMs(now);
  const int64_t day_ms = static_cast<int64_t>(kMsPerDay);
  const int64_t today_ms = now_ms - ((now_ms % day_ms) + day_ms) % day_ms;
  const int64_t target_ms = DateTimeToMs(time_of_day);
  const int64_t next_ms = now_ms - today_ms < target_ms ? today_ms + target_ms
                                                        : today_ms + day_ms + target_ms;
  return MsToDateTime(next_ms);
}

uint32_t TimerIntervalMs(TDateTime now, TDateTime next) {
  const int64_t ms = std::llabs(DateTimeToMs(next) - DateTimeToMs(now));
  const uint32_t interval = static_cast<uint32_t>(ms);
  return interval == 0 ? 1 : interval;
}

std::string FormatTimeLeft(TDateTime now, TDateTime next) {
  return FormatTimeOfDay((DateTimeToMs(next) - DateTimeToMs(now)) / kMsPerDay);
}

}  // namespace tarnby
