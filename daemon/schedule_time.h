// Arithmetic of the daily schedule: when the time of day next occurs and how
// long the timer waits for it. Pure functions of the clock readings passed in.
#pragma once

#include <cstdint>
#include <string>

#include "common/datetime.h"

namespace tarnby {

// The next moment at which time_of_day (a fraction of a day) occurs: today
// when now's time of day (to the millisecond) is strictly earlier, else tomorrow.
TDateTime NextOccurrenceAt(TDateTime now, TDateTime time_of_day);

// Whole milliseconds from now to next (absolute), low 32 bits, and at least 1:
// the timer refuses 0, and a next occurrence within the same millisecond must
// still tick.
uint32_t TimerIntervalMs(TDateTime now, TDateTime next);

// The time left from now to next as "hh:nn:ss", whole days dropped.
std::string FormatTimeLeft(TDateTime now, TDateTime next);

}  // namespace tarnby
