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

enum TBackupOption : uint8_t {
  boIgnoreChecksums,
  boIgnoreLimbo,
  boMetadataOnly,
  boNoGarbageCollection,
  boNonTransportable,
  boConvertExtTables,
};

// Names of the options in the file, indexed by TBackupOption.
inline constexpr std::array<std::string_view, 6> BackupOptionNames = {
    "IgnoreChecksums",  "IgnoreLimbo",      "MetadataOnly",
    "NoGarbageCollection", "NonTransportable", "ConvertExtTables"};

// A set of options in one byte: bit i stands for option i.
struct TBackupOptions {
  uint8_t bits = 0;

  bool Contains(TBackupOption option) const { return bits & (1u << option); }
  void Include(TBackupOption option) { bits |= static_cast<uint8_t>(1u << option); }
  void Exclude(TBackupOption option) { bits &= static_cast<uint8_t>(~(1u << option)); }
  bool Empty() const { return bits == 0; }
  friend bool operator==(TBackupOptions, TBackupOptions) = default;
};

struct TBackupDefaults {
  std::string BackupDir;
  std::string Logdir;
  std::string BackupExtension;
  std::chrono::milliseconds Time{0};  // time of day: only the time within a day counts
};

// One backup entry; Password is always the clear text in memory.
struct TBackupConfig {
  std::string ServerName;
  std::string Path;
  std::string BackupFile;
  std::string UserName;
  std::string Password;
  TBackupOptions Options;
  std::string LogFile;
  uint8_t DaysOfWeek = 0;
  bool Skip = false;
  bool Compress = false;

  friend bool operator==(const TBackupConfig&, const TBackupConfig&) = default;
};

// "(default)" in any case names the "Defaults" section; other names are unchanged.
std::string NormalizeEntryName(const std::string& name);

// The operations return true whenever they do not raise. File errors raise
// FileOpenError / FileCreateError.
bool ReadDefaults(TBackupDefaults& defaults);
bool WriteDefaults(const TBackupDefaults& defaults);
// Lays the entry's keys over config: absent string keys leave the field as passed
// in; Compress, Skip and DaysOfWeek are always set (false/0 when absent).
bool ReadBackupConfig(const std::string& name, TBackupConfig& config);
bool WriteBackupConfig(const std::string& name, const TBackupConfig& config);
// Every section name except the first "Schedule" and the first "Defaults".
bool ReadBackupNames(std::vector<std::string>& names);
bool DeleteBackupConfig(const std::string& name);

// Comma-separated names, any case, untrimmed; unknown items are ignored.
TBackupOptions StrToBackupOptions(const std::string& text);
// Member names in ordinal order joined by ","; "" for the empty set.
std::string BackupOptionsToStr(TBackupOptions options);

}  // namespace tarnby
