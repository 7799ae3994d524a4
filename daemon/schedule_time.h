// Arithmetic of the daily schedule: when the time of day next occurs and how
// long the timer waits for it. Pure functions of the clock readings passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/local_time.h"

namespace tarnby {

// The next moment at which time_of_day (milliseconds since midnight) occurs:
// today when now's time of day is strictly earlier, else tomorrow.
LocalTime NextOccurrenceAt(LocalTime now, std::chrono::milliseconds time_of_day);

// Whole milliseconds from now to next (absolute), low 32 bits, and at least 1:
// the timer refuses 0, and a next occurrence within the same millisecond must
// still tick.
uint32_t TimerIntervalMs(LocalTime now, LocalTime next);

// The time left from now to next as "hh:mm:ss", whole days dropped.
std::string FormatTimeLeft(LocalTime now, LocalTime next);

}  // namespace tarnby
