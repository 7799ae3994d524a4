// Consistency checks of the timer unit. Each check names its unit and a fixed
// line number, so a report can be traced to the check that failed.
#pragma once

#include "common/error.h"

namespace tarnby {

inline constexpr char kTimerUnit[] = "ThreadedTimer";

[[noreturn]] inline void RaiseTimerAssertion(const char* text, int line) {
  RaiseAssertion(text, kTimerUnit, line);
}

}  // namespace tarnby
