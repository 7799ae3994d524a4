/*
 * Decides which good backups of an entry retention drops, and deletes their files. BackupsToDelete
 * sorts the stamps newest first and maps each local day to integer day, ISO-week and month keys.
 * It then unions the ids kept by the count rule and the three per-period rules, and drops the
 * rest. ApplyRetention feeds it the catalog's good backups keyed by start time. For each dropped
 * row it deletes the row's distinct files unless a surviving row names them, then records the row
 * only when none of its files failed.
 */
#include "catalog/retention.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace tarnby {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Newest first; of two backups with one time the later row counts as newer.
bool Newer(const BackupStamp& a, const BackupStamp& b) {
  // Equal times fall to the larger id, so the order, and thus what is kept, does not depend on
  // input order.
  if (a.time != b.time) return a.time > b.time;
  return a.id > b.id;
}

// Keeps the first backup (the newest) of each of the first count distinct
// periods, walking newest to oldest. keys[i] is the period of sorted[i].
void KeepNewestPerPeriod(const std::vector<BackupStamp>& sorted, const std::vector<int64_t>& keys,
                         int count, std::set<int64_t>& kept) {
  // Relies on equal keys being adjacent, which holds because sorted is newest first and keys
  // follow time. With keys 7, 7, 6 and count 2, the first and third are kept. A count of zero or
  // less keeps nothing.
  int periods = 0;
  for (size_t i = 0; i < sorted.size() && periods < count; ++i) {
    if (i > 0 && keys[i] == keys[i - 1]) continue;
    kept.insert(sorted[i].id);
    ++periods;
  }
}

std::string FileError(const std::string& entry, const std::string& path, int code) {
  return Format("Retention of entry \"%s\" cannot delete \"%s\": %s", entry.c_str(), path.c_str(),
                SysErrorMessage(code).c_str());
}

}  // namespace

year_month_day LocalDay(CatalogTime time) {
  const time_t seconds = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
  struct tm fields {};
  localtime_r(&seconds, &fields);
  // struct tm counts years from 1900 and months from 0, hence the offsets.
  return year_month_day{std::chrono::year{fields.tm_year + 1900},
                        std::chrono::month{static_cast<unsigned>(fields.tm_mon + 1)},
                        std::chrono::day{static_cast<unsigned>(fields.tm_mday)}};
}

IsoWeek IsoWeekOf(year_month_day day) {
  // The week belongs to the year that holds its Thursday.
  const sys_days date{day};
  // iso_encoding numbers Monday 1 through Sunday 7, so from_monday runs 0 to 6, and the week's
  // Thursday is its Monday plus three days.
  const unsigned from_monday = std::chrono::weekday{date}.iso_encoding() - 1;
  const sys_days thursday = date - days{from_monday} + days{3};
  const std::chrono::year year = year_month_day{thursday}.year();
  const sys_days first = sys_days{year / std::chrono::January / 1};
  // Counts from the first day of the Thursday's year: a Thursday 10 days after it gives 10 / 7 + 1
  // = week 2.
  return IsoWeek{static_cast<int>(year), static_cast<unsigned>((thursday - first).count() / 7 + 1)};
}

std::vector<int64_t> BackupsToDelete(const std::vector<BackupStamp>& backups,
                                     const RetentionRules& rules,
                                     const LocalDayFunction& local_day) {
  if (rules.KeepsEverything() || backups.empty()) return {};
  std::vector<BackupStamp> sorted = backups;
  std::sort(sorted.begin(), sorted.end(), Newer);

  std::vector<int64_t> day_keys, week_keys, month_keys;
  for (const BackupStamp& backup : sorted) {
    const year_month_day day = local_day(backup.time);
    const int64_t year = static_cast<int>(day.year());
    const int64_t month = static_cast<unsigned>(day.month());
    const IsoWeek week = IsoWeekOf(day);
    // Packs calendar fields into decimal digits, such as yyyymmdd for days, so equal keys mean the
    // same period and distinct periods never collide.
    day_keys.push_back((year * 100 + month) * 100 + static_cast<unsigned>(day.day()));
    week_keys.push_back(int64_t{week.year} * 100 + week.week);
    month_keys.push_back(year * 100 + month);
  }

  // The newest id is seeded before any rule runs.
  std::set<int64_t> kept{sorted.front().id};
  for (size_t i = 0; i < sorted.size() && static_cast<int64_t>(i) < rules.keep; ++i)
    kept.insert(sorted[i].id);
  KeepNewestPerPeriod(sorted, day_keys, rules.daily, kept);
  KeepNewestPerPeriod(sorted, week_keys, rules.weekly, kept);
  KeepNewestPerPeriod(sorted, month_keys, rules.monthly, kept);

  std::vector<int64_t> dropped;
  // Walking the newest-first list backwards returns the drops oldest first.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if (!kept.count(it->id)) dropped.push_back(it->id);
  return dropped;
}

RetentionOutcome ApplyRetention(Catalog& catalog, const std::string& entry,
                                const RetentionRules& rules, CatalogTime now,
                                const LocalDayFunction& local_day) {
  RetentionOutcome outcome;
  if (rules.KeepsEverything()) return outcome;
  const std::vector<Attempt> good = catalog.GoodBackups(entry);
  std::vector<BackupStamp> stamps;
  for (const Attempt& attempt : good) stamps.push_back({attempt.id, attempt.started});
  const std::vector<int64_t> ids = BackupsToDelete(stamps, rules, local_day);
  const std::set<int64_t> dropping(ids.begin(), ids.end());

  for (int64_t id : ids) {
    // Every id came from stamps built from good, so this search always finds its row.
    const Attempt& attempt =
        *std::find_if(good.begin(), good.end(), [id](const Attempt& a) { return a.id == id; });
    RemovedBackup removed;
    removed.attempt_id = id;
    removed.started = attempt.started;
    std::vector<std::string> files;
    for (const std::string* file :
         {&attempt.backup_file, &attempt.compressed_file, &attempt.log_file}) {
      // A path may appear in more than one field of an attempt; it is handled once.
      if (!file->empty() && std::find(files.begin(), files.end(), *file) == files.end())
        files.push_back(*file);
    }
    for (const std::string& file : files) {
      try {
        // The dropped row itself names the file, so only rows outside dropping count as sharing
        // it.
        const std::vector<int64_t> naming = catalog.AttemptsNamingFile(file);
        if (std::any_of(naming.begin(), naming.end(),
                        [&](int64_t other) { return !dropping.count(other); })) {
          removed.shared.push_back(file);
          continue;
        }
      } catch (const CatalogError& error) {
        // A failed lookup counts the file as failed, which also keeps the row unrecorded.
        removed.failed.push_back(file);
        outcome.errors.push_back(error.Message());
        continue;
      }
      // errno is read right after unlink, before another call can change it.
      const int code = unlink(file.c_str()) == 0 ? 0 : errno;
      if (code == 0) {
        removed.deleted.push_back(file);
      } else if (code == ENOENT || code == ENOTDIR) {
        // A path whose directory part is not a directory cannot hold the file, so ENOTDIR counts
        // as missing too.
        removed.missing.push_back(file);
      } else {
        removed.failed.push_back(file);
        outcome.errors.push_back(FileError(entry, file, code));
      }
    }
    // A row is recorded only when each of its files was deleted, missing or shared. A
    // RecordDeletion failure is reported, leaves recorded false, and does not stop the loop.
    if (removed.failed.empty()) {
      try {
        catalog.RecordDeletion(id, now);
        removed.recorded = true;
      } catch (const CatalogError& error) {
        outcome.errors.push_back(error.Message());
      }
    }
    outcome.backups.push_back(std::move(removed));
  }
  return outcome;
}

}  // namespace tarnby
