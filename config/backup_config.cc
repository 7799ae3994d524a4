#include "config/backup_config.h"

#include <strings.h>

#include <mutex>

#include "config/config_object.h"
#include "config/locations.h"
#include "config/password_scrambler.h"

namespace tarnby {
namespace {

constexpr char kPasswordMarker[] = "*+*";

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Each writer loads, changes and rewrites the whole file; without this two remote
// connections changing different entries at once would lose one change.
std::mutex& WriterMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteOrDelete(TConfigObject& config, const std::string& key, const std::string& value) {
  if (!value.empty())
    config.WriteString(key, value);
  else if (config.ValueExists(key))
    config.DeleteKey(key);
}

void ReadIfPresent(const TConfigObject& config, const std::string& key, std::string& field) {
  if (config.ValueExists(key)) field = config.ReadString(key);
}

}  // namespace

std::string NormalizeEntryName(const std::string& name) {
  return SameText(name, "(default)") ? "Defaults" : name;
}

bool ReadDefaults(TBackupDefaults& defaults) {
  TConfigObject config(true);
  config.SetSection("Defaults");
  defaults.BackupDir =
      config.ValueExists("BackupDir") ? config.ReadString("BackupDir") : GetDefaultBackupDir();
  defaults.Logdir =
      config.ValueExists("Logdir") ? config.ReadString("Logdir") : defaults.BackupDir;
  defaults.BackupExtension =
      config.ValueExists("BackupExtension") ? config.ReadString("BackupExtension") : ".gbk";
  config.SetSection("Schedule");
  defaults.Time =
      config.ValueExists("Time") ? config.ReadTime("Time") : std::chrono::milliseconds::zero();
  return true;
}

bool WriteDefaults(const TBackupDefaults& defaults) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  TConfigObject config(false);
  config.SelectSection("Defaults", true);
  WriteOrDelete(config, "BackupDir", defaults.BackupDir);
  WriteOrDelete(config, "Logdir", defaults.Logdir);
  WriteOrDelete(config, "BackupExtension", defaults.BackupExtension);
  config.SelectSection("Schedule", true);
  config.WriteTime("Time", defaults.Time);
  config.Flush();
  return true;
}

bool ReadBackupConfig(const std::string& name, TBackupConfig& config) {
  TConfigObject file(true);
  file.SetSection(NormalizeEntryName(name));
  ReadIfPresent(file, "ServerName", config.ServerName);
  ReadIfPresent(file, "Path", config.Path);
  ReadIfPresent(file, "BackupFile", config.BackupFile);
  ReadIfPresent(file, "LogFile", config.LogFile);
  ReadIfPresent(file, "UserName", config.UserName);
  if (file.ValueExists("Password")) {
    const std::string stored = file.ReadString("Password");
    if (stored.compare(0, 3, kPasswordMarker) == 0)
      config.Password = UnscramblePassword(stored.substr(3), kScramblingKey);
    else
      config.Password = stored;
  }
  if (file.ValueExists("Options")) config.Options = StrToBackupOptions(file.ReadString("Options"));
  config.Compress = file.ValueExists("Compress") && file.ReadBool("Compress");
  config.Skip = file.ValueExists("Skip") && file.ReadBool("Skip");
  config.DaysOfWeek =
      file.ValueExists("DaysOfWeek") ? static_cast<uint8_t>(file.ReadInteger("DaysOfWeek") & 0xFF)
                                     : 0;
  return true;
}

bool WriteBackupConfig(const std::string& name, const TBackupConfig& config) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  TConfigObject file(false);
  file.SelectSection(NormalizeEntryName(name), true);
  WriteOrDelete(file, "ServerName", config.ServerName);
  WriteOrDelete(file, "Path", config.Path);
  WriteOrDelete(file, "BackupFile", config.BackupFile);
  WriteOrDelete(file, "LogFile", config.LogFile);
  WriteOrDelete(file, "UserName", config.UserName);
  file.WriteString("Password",
                   kPasswordMarker + ScramblePassword(config.Password, kScramblingKey, 0, 5));
  WriteOrDelete(file, "Options", BackupOptionsToStr(config.Options));
  file.WriteBool("Compress", config.Compress);
  file.WriteBool("Skip", config.Skip);
  file.WriteInteger("DaysOfWeek", config.DaysOfWeek);
  file.Flush();
  return true;
}

bool ReadBackupNames(std::vector<std::string>& names) {
  TConfigObject config(true);
  config.ReadEntries(names);
  return true;
}

bool DeleteBackupConfig(const std::string& name) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  TConfigObject config(false);
  config.EraseSection(NormalizeEntryName(name));
  config.Flush();
  return true;
}

TBackupOptions StrToBackupOptions(const std::string& text) {
  TBackupOptions options;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    for (size_t i = 0; i < BackupOptionNames.size(); ++i)
      if (SameText(item, BackupOptionNames[i])) options.Include(static_cast<TBackupOption>(i));
  }
  return options;
}

std::string BackupOptionsToStr(TBackupOptions options) {
  std::string text;
  for (size_t i = 0; i < BackupOptionNames.size(); ++i) {
    if (!options.Contains(static_cast<TBackupOption>(i))) continue;
    if (!text.empty()) text += ',';
    text += BackupOptionNames[i];
  }
  return text;
}

}  // namespace tarnby
