/*
 * Maps the defaults, the schedule and the backup entries onto sections and keys of the
 * configuration file through ConfigFile. Reads open it with true and only read keys. Writes take
 * one process-wide mutex, open it with false, change keys and end with Flush. Entry names pass
 * through NormalizeEntryName, so "(default)" in any case addresses the "Defaults" section.
 * Passwords are written scrambled behind a marker prefix, while a stored value without the marker
 * is read as clear text.
 */
#include "config/backup_config.h"

#include <strings.h>

#include <mutex>

#include "config/config_file.h"
#include "config/locations.h"
#include "config/password_scrambler.h"

namespace tarnby {
namespace {

// Prefix of a scrambled password; the three characters are stripped before unscrambling.
constexpr char kPasswordMarker[] = "*+*";

// Comparing lengths first lets strncasecmp compare exactly that many bytes of views that need not
// end in NUL.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Each writer loads, changes and rewrites the whole file; without this two remote
// connections changing different entries at once would lose one change.
std::mutex& WriterMutex() {
  static std::mutex mutex;
  return mutex;
}

// An empty value removes the key rather than storing "", so a later read leaves that field as the
// caller passed it in.
void WriteOrDelete(ConfigFile& config, const std::string& key, const std::string& value) {
  if (!value.empty())
    config.WriteString(key, value);
  else if (config.ValueExists(key))
    config.DeleteKey(key);
}

void ReadIfPresent(const ConfigFile& config, const std::string& key, std::string& field) {
  if (config.ValueExists(key)) field = config.ReadString(key);
}

}  // namespace

std::string NormalizeEntryName(const std::string& name) {
  return SameText(name, "(default)") ? "Defaults" : name;
}

// Absent keys fall back: BackupDir to GetDefaultBackupDir, Logdir to the backup directory just
// read, the extension to ".gbk", and Time to zero.
bool ReadDefaults(BackupDefaults& defaults) {
  ConfigFile config(true);
  config.SetSection("Defaults");
  defaults.backup_dir =
      config.ValueExists("BackupDir") ? config.ReadString("BackupDir") : GetDefaultBackupDir();
  defaults.log_dir =
      config.ValueExists("Logdir") ? config.ReadString("Logdir") : defaults.backup_dir;
  defaults.backup_extension =
      config.ValueExists("BackupExtension") ? config.ReadString("BackupExtension") : ".gbk";
  config.SetSection("Schedule");
  defaults.time =
      config.ValueExists("Time") ? config.ReadTime("Time") : std::chrono::milliseconds::zero();
  return true;
}

bool WriteDefaults(const BackupDefaults& defaults) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  ConfigFile config(false);
  config.SelectSection("Defaults", true);
  WriteOrDelete(config, "BackupDir", defaults.backup_dir);
  WriteOrDelete(config, "Logdir", defaults.log_dir);
  WriteOrDelete(config, "BackupExtension", defaults.backup_extension);
  config.SelectSection("Schedule", true);
  // Time is written even when zero, unlike the string fields.
  config.WriteTime("Time", defaults.time);
  config.Flush();
  return true;
}

bool ReadBackupEntry(const std::string& name, BackupEntry& config) {
  ConfigFile file(true);
  file.SetSection(NormalizeEntryName(name));
  ReadIfPresent(file, "ServerName", config.server_name);
  ReadIfPresent(file, "Path", config.path);
  ReadIfPresent(file, "BackupFile", config.backup_file);
  ReadIfPresent(file, "LogFile", config.log_file);
  ReadIfPresent(file, "UserName", config.user_name);
  // A stored "*+*abc" is unscrambled from "abc"; any other value is taken as the password itself.
  if (file.ValueExists("Password")) {
    const std::string stored = file.ReadString("Password");
    if (stored.compare(0, 3, kPasswordMarker) == 0)
      config.password = UnscramblePassword(stored.substr(3), kScramblingKey);
    else
      config.password = stored;
  }
  if (file.ValueExists("Options")) config.options = ParseBackupOptions(file.ReadString("Options"));
  config.compress = file.ValueExists("Compress") && file.ReadBool("Compress");
  config.skip = file.ValueExists("Skip") && file.ReadBool("Skip");
  // Only the low byte is kept: a stored 258 becomes 2, that is Monday alone.
  config.days_of_week = file.ValueExists("DaysOfWeek")
                            ? static_cast<uint8_t>(file.ReadInteger("DaysOfWeek") & 0xFF)
                            : 0;
  return true;
}

bool WriteBackupEntry(const std::string& name, const BackupEntry& config) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  ConfigFile file(false);
  file.SelectSection(NormalizeEntryName(name), true);
  WriteOrDelete(file, "ServerName", config.server_name);
  WriteOrDelete(file, "Path", config.path);
  WriteOrDelete(file, "BackupFile", config.backup_file);
  WriteOrDelete(file, "LogFile", config.log_file);
  WriteOrDelete(file, "UserName", config.user_name);
  // Always written, also for an empty password, so after a write the stored value always carries
  // the marker.
  file.WriteString("Password",
                   kPasswordMarker + ScramblePassword(config.password, kScramblingKey, 0, 5));
  WriteOrDelete(file, "Options", FormatBackupOptions(config.options));
  file.WriteBool("Compress", config.compress);
  file.WriteBool("Skip", config.skip);
  file.WriteInteger("DaysOfWeek", config.days_of_week);
  file.Flush();
  return true;
}

bool ReadBackupNames(std::vector<std::string>& names) {
  ConfigFile config(true);
  // ReadEntries fills names with every section name except the first "Schedule" and the first
  // "Defaults".
  config.ReadEntries(names);
  return true;
}

bool DeleteBackupEntry(const std::string& name) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  ConfigFile config(false);
  config.EraseSection(NormalizeEntryName(name));
  config.Flush();
  return true;
}

BackupOptions ParseBackupOptions(const std::string& text) {
  BackupOptions options;
  std::string_view rest = text;
  // For "metadataonly,,x" the first item sets kMetadataOnly, while the empty item and "x" match no
  // name; items are not trimmed, so " IgnoreLimbo" is ignored too.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // The index into kBackupOptionNames doubles as the enum's ordinal.
    for (size_t i = 0; i < kBackupOptionNames.size(); ++i)
      if (SameText(item, kBackupOptionNames[i])) options.Include(static_cast<BackupOption>(i));
  }
  return options;
}

std::string FormatBackupOptions(BackupOptions options) {
  std::string text;
  // Walking in ordinal order gives the same text whatever order the options were parsed in.
  for (size_t i = 0; i < kBackupOptionNames.size(); ++i) {
    if (!options.Contains(static_cast<BackupOption>(i))) continue;
    if (!text.empty()) text += ',';
    text += kBackupOptionNames[i];
  }
  return text;
}

bool RunsOnDay(bool skip, uint8_t days_of_week, std::chrono::local_days day) {
  if (skip) return false;
  // Zero means no day restriction, so every day runs.
  if (days_of_week == 0) return true;
  // c_encoding runs from 0 for Sunday to 6 for Saturday; Monday gives bit 2, so days_of_week 0x22
  // (Monday and Friday) runs.
  return (days_of_week & (1u << std::chrono::weekday{day}.c_encoding())) != 0;
}

}  // namespace tarnby
