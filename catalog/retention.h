// Which backups of an entry retention removes, and the removal itself. The policy
// is a pure function; ApplyRetention works through a Catalog, so it runs on the
// thread that owns that Catalog (the backup round's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace tarnby {

// Keep: the newest N good backups. Daily, weekly, monthly: the newest good backup
// of each of the N most recent local days, ISO weeks and months that have one.
// A backup stays when any rule keeps it; all zero (or less) keeps everything.
struct RetentionRules {
  int keep = 0;
  int daily = 0;
  int weekly = 0;
  int monthly = 0;

  bool KeepsEverything() const { return keep <= 0 && daily <= 0 && weekly <= 0 && monthly <= 0; }
};

struct BackupStamp {
  int64_t id = 0;
  CatalogTime time;
};

// The local calendar day of a moment.
using LocalDayFunction = std::function<std::chrono::year_month_day(CatalogTime)>;

// The local day by localtime_r, i.e. the process's TZ (call tzset() after
// changing TZ).
std::chrono::year_month_day LocalDay(CatalogTime time);

// ISO 8601 week-numbering year and week (weeks start on Monday; week 1 holds the
// year's first Thursday).
struct IsoWeek {
  int year = 0;
  unsigned week = 0;
  friend bool operator==(const IsoWeek&, const IsoWeek&) = default;
};
IsoWeek IsoWeekOf(std::chrono::year_month_day day);

// The ids of the backups the rules drop, oldest first. backups are the entry's
// good backups in any order; the newest of them is always kept.
std::vector<int64_t> BackupsToDelete(const std::vector<BackupStamp>& backups,
                                     const RetentionRules& rules,
                                     const LocalDayFunction& local_day = LocalDay);

// What retention did to one attempt's files.
struct RemovedBackup {
  int64_t attempt_id = 0;
  CatalogTime started;
  std::vector<std::string> deleted;  // removed now
  std::vector<std::string> missing;  // already gone (e.g. the original after compression)
  std::vector<std::string> shared;   // left alone: a row that stays still names them
  std::vector<std::string> failed;   // could not be removed; see RetentionOutcome::errors
  bool recorded = false;             // the catalog now marks the attempt as removed
};

struct RetentionOutcome {
  std::vector<RemovedBackup> backups;
  std::vector<std::string> errors;  // ready for the log, one failure each
};

// Removes the backup, compressed and log files of the entry's good backups that
// rules drop, and records each removal in the catalog. Call after a good backup
// of the entry (verified, where the entry verifies). Only files the catalog names
// for the dropped rows are touched; a file that another remaining row (of any
// entry) still names is left, so a reused file name never costs a kept backup.
// A file already gone counts as removed; a file that cannot be removed is
// reported and its row stays unrecorded, so the next run tries again. Raises
// CatalogError only when the catalog cannot be read at the start.
RetentionOutcome ApplyRetention(Catalog& catalog, const std::string& entry,
                                const RetentionRules& rules, CatalogTime now,
                                const LocalDayFunction& local_day = LocalDay);

}  // namespace tarnby
