// The records through which both programs see the configuration file (defaults,
// schedule, backup entries) and the whole-record operations on it. Every operation
// sees the file's current content (parsed again only when it changed; ini_cache.h);
// writers in one process are serialised. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnby {

enum class BackupOption : uint8_t {
  kIgnoreChecksums,
  kIgnoreLimbo,
  kMetadataOnly,
  kNoGarbageCollection,
  kNonTransportable,
  kConvertExtTables,
};

// Names of the options in the file, indexed by BackupOption.
inline constexpr std::array<std::string_view, 6> kBackupOptionNames = {
    "IgnoreChecksums",     "IgnoreLimbo",      "MetadataOnly",
    "NoGarbageCollection", "NonTransportable", "ConvertExtTables"};

// A set of options in one byte: bit i stands for option i.
struct BackupOptions {
  uint8_t bits = 0;

  static constexpr uint8_t Bit(BackupOption option) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(option));
  }
  bool Contains(BackupOption option) const { return (bits & Bit(option)) != 0; }
  void Include(BackupOption option) { bits |= Bit(option); }
  void Exclude(BackupOption option) { bits &= static_cast<uint8_t>(~Bit(option)); }
  bool Empty() const { return bits == 0; }
  friend bool operator==(BackupOptions, BackupOptions) = default;
};

struct BackupDefaults {
  std::string backup_dir;
  std::string log_dir;
  std::string backup_extension;
  std::chrono::milliseconds time{0};  // time of day: only the time within a day counts
};

// One backup entry; Password is always the clear text in memory.
struct BackupEntry {
  std::string server_name;
  std::string path;
  std::string backup_file;
  std::string user_name;
  std::string password;
  BackupOptions options;
  std::string log_file;
  uint8_t days_of_week = 0;
  bool skip = false;
  bool compress = false;

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// "(default)" in any case names the "Defaults" section; other names are unchanged.
std::string NormalizeEntryName(const std::string& name);

// The operations return true whenever they do not raise. File errors raise
// FileOpenError / FileCreateError.
bool ReadDefaults(BackupDefaults& defaults);
bool WriteDefaults(const BackupDefaults& defaults);
// Lays the entry's keys over config: absent string keys leave the field as passed
// in; Compress, Skip and DaysOfWeek are always set (false/0 when absent).
bool ReadBackupEntry(const std::string& name, BackupEntry& config);
bool WriteBackupEntry(const std::string& name, const BackupEntry& config);
// Every section name except the first "Schedule" and the first "Defaults".
bool ReadBackupNames(std::vector<std::string>& names);
bool DeleteBackupEntry(const std::string& name);

// Comma-separated names, any case, untrimmed; unknown items are ignored.
BackupOptions ParseBackupOptions(const std::string& text);
// Member names in ordinal order joined by ","; "" for the empty set.
std::string FormatBackupOptions(BackupOptions options);

// Whether the round of local day `day` backs up an entry with these Skip and
// DaysOfWeek values: never when skipped, every day for DaysOfWeek 0, else on the
// days whose bit is set (1 Sunday, 2 Monday, ... 64 Saturday).
bool RunsOnDay(bool skip, uint8_t days_of_week, std::chrono::local_days day);

}  // namespace tarnby
