// tarnby --status and --check: what the backup catalog says about each entry,
// next to what the schedule will do, read without changing any file. The
// monitoring verdicts are pure functions of that state and the clock readings
// passed in. Main thread of a one-shot process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "common/local_time.h"
#include "daemon/command_line.h"

namespace tarnby {

// When the daemon runs an entry: its days (bit 0 Sunday .. bit 6 Saturday, 0 every
// day) at the schedule's time of day, never when skipped.
struct EntrySchedule {
  std::chrono::milliseconds time_of_day{0};
  uint8_t days_of_week = 0;
  bool skip = false;

  // True when the round started on local day `day` backs the entry up.
  bool RunsOn(std::chrono::local_days day) const;
  // The first run strictly after now; nullopt when the entry never runs.
  std::optional<LocalTime> NextRun(LocalTime now) const;
  // True when a run fell in (from, to].
  bool RanBetween(LocalTime from, LocalTime to) const;
};

struct EntryState {
  std::string name;
  bool configured = false;  // a section of the configuration, not only rows in the catalog
  bool verify = false;      // Verify=1 in force
  EntrySchedule schedule;
  std::optional<Attempt> last_attempt;
  std::optional<Attempt> last_good;
  std::optional<Attempt> last_verification;
};

struct StatusReport {
  std::string catalog_file;
  bool catalog_exists = false;
  // Entries of the configuration in file order, then those found only in the
  // catalog, sorted.
  std::vector<EntryState> entries;
};

// Reads the configuration and, when it exists, the catalog (read-only). Raises
// Error when the configuration cannot be read, or the catalog exists but cannot
// be read or is not a catalog of this program.
StatusReport ReadStatus();

// The two clocks a verdict compares with: catalog times are system time, the
// schedule is local wall-clock time.
struct CheckClock {
  std::chrono::system_clock::time_point now;
  LocalTime local_now;
};

// In the order of the monitoring plugins' exit codes.
enum class CheckLevel { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
const char* CheckLevelName(CheckLevel level);  // "OK", "WARNING", ...

struct EntryVerdict {
  CheckLevel level = CheckLevel::kOk;
  std::string problem;  // what is wrong, empty when OK
};

// CRITICAL when the schedule made the entry run lately (a run in the 24 hours
// before now minus the grace max_age leaves beyond a day) and it has no good
// backup younger than max_age, or when its newest verification failed and no
// good backup came after it; WARNING when Verify is on and the newest good backup
// is not verified yet. Entries only in the catalog are always OK.
EntryVerdict JudgeEntry(const EntryState& entry, const CheckClock& clock,
                        std::chrono::hours max_age);

// The check's one line (with performance data, newline included) for the
// entries given, and its level.
struct CheckOutput {
  CheckLevel level = CheckLevel::kOk;
  std::string line;
};
CheckOutput CheckEntries(const std::vector<EntryState>& entries, const CheckClock& clock,
                         std::chrono::hours max_age);

// Renderings of a report; each ends with a newline.
std::string StatusTable(const StatusReport& report, const CheckClock& clock);
std::string StatusJson(const StatusReport& report, const CheckClock& clock);

// The modes as main runs them: output on stdout, errors on stderr; return the
// exit code. --status: 0, or 1 when something cannot be read. --check: the
// level's code; UNKNOWN also when entry names no entry of the configuration.
int RunStatus(bool json);
int RunCheck(int max_age_hours, const std::string& entry);
// --check when the command line has it, else --status; a usage error is exit
// code 2 for --status and UNKNOWN for --check.
int RunStatusMode(const CommandLine& command_line);

}  // namespace tarnby
