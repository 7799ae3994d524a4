// promtool, the metrics format's own checker, run over a file we wrote: the proof
// that a real consumer reads it. Test thread only.
#pragma once

#include <string>
#include <utility>

namespace tarnby::testing {

// "promtool check metrics" over file: its exit status and what it printed; -1 and why
// when promtool (the path the build found, or a NOTFOUND one) cannot run.
std::pair<int, std::string> CheckMetricsWithPromtool(const std::string& promtool,
                                                     const std::string& file);

}  // namespace tarnby::testing
