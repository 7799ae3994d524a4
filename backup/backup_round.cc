#include "backup/backup_round.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/local_time.h"

namespace tarnby {

BackupRound::BackupRound(BackupRoundOptions options) : options_(std::move(options)) {}

BackupRound::~BackupRound() {
  stop_.request_stop();
  if (!worker_.joinable()) return;
  // An owner that drops the round from its own on_finished cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void BackupRound::Start() {
  if (started_) return;
  worker_ = std::jthread([this] {
    Run();
    // A copy: the callback may destroy this round, and the member with it.
    const std::function<void(BackupRound&)> on_finished = options_.on_finished;
    if (on_finished) on_finished(*this);
  });
  started_ = true;  // only once the thread exists: a failed start may be retried
}

void BackupRound::Wait() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void BackupRound::ReportInfo(const std::string& message) {
  if (options_.info_enabled && options_.on_info) options_.on_info(message);
}

void BackupRound::ReportError(const std::string& message) {
  ++failure_count_;
  if (options_.on_error) options_.on_error(message);
}

void BackupRound::Run() {
  using Clock = std::chrono::steady_clock;
  const std::stop_token stop = stop_.get_token();
  std::optional<Clock::time_point> start;
  auto elapsed = [&start] {
    return std::chrono::round<std::chrono::milliseconds>(Clock::now() - *start);
  };
  EntryReporter reporter{[this](const std::string& message) { ReportInfo(message); },
                         [this](const std::string& message) { ReportError(message); }};
  if (options_.entry_summaries)
    reporter.summary = [this](const std::string& message) { ReportInfo(message); };
  reporter.progress = options_.on_progress;
  try {
    LoadDefaults();
    std::vector<std::string> names;
    ReadBackupNames(names);
    ReportInfo(Format("Processing %d backup entries.", static_cast<int>(names.size())));
    backup_count_ = 0;
    start = Clock::now();
    for (size_t i = 0; !stop.stop_requested() && i < names.size(); ++i) {
      const std::string& name = names[i];
      BackupEntry entry;
      if (!LoadEntry(name, entry)) {
        ReportError(Format("No backup data found for %s", name.c_str()));
      } else if (IsSkippedToday(entry)) {
        ReportInfo(Format("Skipping back up entry \"%s\"", name.c_str()));
      } else {
        EntryPolicy policy = default_policy_;
        ReadEntryPolicy(name, policy);
        const EntryOutcome outcome =
            BackUpEntry(name, entry, policy, settings_, locations_, reporter);
        if (outcome.result == EntryResult::kOk) ++backup_count_;
      }
    }
    elapsed_ = elapsed();
    if (stop.stop_requested())
      ReportError(Format("Scheduled backup terminated. Cleared %d files in a total time of %s",
                         backup_count_, FormatHms(elapsed_).c_str()));
  } catch (const std::exception& error) {
    // The duration so far, never the start time itself.
    if (start) elapsed_ = elapsed();
    try {
      ReportError(
          Format("An unexpected error occurred while backing up databases: %s", error.what()));
    } catch (...) {
      // Nowhere left to report to; the round still ends normally.
    }
  }
}

void BackupRound::LoadDefaults() {
  BackupDefaults defaults;
  ReadDefaults(defaults);
  locations_.backup_dir = defaults.backup_dir;
  locations_.backup_extension = defaults.backup_extension;
  locations_.log_dir = defaults.log_dir;
  default_entry_ = BackupEntry{};
  ReadBackupEntry("Defaults", default_entry_);
  default_policy_ = EntryPolicy{};
  ReadEntryPolicy("Defaults", default_policy_);
  settings_ = ReadRoundSettings();
}

bool BackupRound::LoadEntry(const std::string& name, BackupEntry& entry) const {
  entry = default_entry_;
  ReadBackupEntry(name, entry);
  return !entry.path.empty() && !entry.user_name.empty();
}

bool BackupRound::IsSkippedToday(const BackupEntry& entry) {
  if (entry.skip) return true;
  if (entry.days_of_week == 0) return false;
  // Bit 0 for Sunday up to bit 6 for Saturday.
  const std::chrono::weekday day{std::chrono::floor<std::chrono::days>(LocalNow())};
  return (entry.days_of_week & (1u << day.c_encoding())) == 0;
}

}  // namespace tarnby
