/*
 * Derives the next daily occurrence of a time of day from a clock reading passed in, the timer
 * interval to it, and the time left as text.
 */
#include "daemon/schedule_time.h"

namespace tarnby {

LocalTime NextOccurrenceAt(LocalTime now, std::chrono::milliseconds time_of_day) {
  const LocalTime midnight = std::chrono::floor<std::chrono::days>(now);
  const LocalTime today = midnight + time_of_day;
  // Equal times roll to tomorrow: at exactly 02:00 with time_of_day of two hours, the result is
  // 02:00 the next day.
  return now < today ? today : today + std::chrono::days{1};
}

uint32_t TimerIntervalMs(LocalTime now, LocalTime next) {
  const std::chrono::milliseconds distance = next < now ? now - next : next - now;
  const uint32_t interval = static_cast<uint32_t>(distance.count());
  return interval == 0 ? 1 : interval;
}

std::string FormatTimeLeft(LocalTime now, LocalTime next) { return FormatHms(next - now); }

}  // namespace tarnby
