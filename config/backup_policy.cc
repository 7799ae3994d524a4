/*
 * Reads the optional policy keys of one entry section and the round-wide settings of the
 * "Defaults" section through a read-only ConfigFile. Three helpers assign a field only when its
 * key exists, so absent keys leave whatever the caller or the struct's default put there.
 */
#include "config/backup_policy.h"

#include "config/backup_config.h"
#include "config/config_file.h"

namespace tarnby {
namespace {

void ReadText(const ConfigFile& file, const char* key, std::string& field) {
  if (file.ValueExists(key)) field = file.ReadString(key);
}

void ReadNumber(const ConfigFile& file, const char* key, int& field) {
  if (file.ValueExists(key)) field = file.ReadInteger(key);
}

void ReadFlag(const ConfigFile& file, const char* key, bool& field) {
  if (file.ValueExists(key)) field = file.ReadBool(key);
}

}  // namespace

void ReadEntryPolicy(const std::string& name, EntryPolicy& policy) {
  ConfigFile file(true);
  // SetSection turns backslashes into underscores, after NormalizeEntryName has mapped "(default)"
  // to "Defaults".
  file.SetSection(NormalizeEntryName(name));
  ReadText(file, "CompressFormat", policy.compress_format);
  ReadNumber(file, "CompressLevel", policy.compress_level);
  ReadFlag(file, "Fetch", policy.fetch);
  ReadFlag(file, "Verify", policy.verify);
  ReadText(file, "VerifyServer", policy.verify_server);
  ReadText(file, "VerifyDir", policy.verify_dir);
  ReadNumber(file, "Keep", policy.keep);
  ReadNumber(file, "KeepDaily", policy.keep_daily);
  ReadNumber(file, "KeepWeekly", policy.keep_weekly);
  ReadNumber(file, "KeepMonthly", policy.keep_monthly);
}

RoundSettings ReadRoundSettings() {
  ConfigFile file(true);
  file.SetSection("Defaults");
  RoundSettings settings;
  ReadNumber(file, "CompressThreads", settings.compress_threads);
  ReadText(file, "CatalogFile", settings.catalog_file);
  ReadText(file, "MetricsFile", settings.metrics_file);
  ReadText(file, "OnFailure", settings.on_failure);
  ReadText(file, "OnSuccess", settings.on_success);
  // Zero, negative, absent or unparsable values leave the 60-second default in place.
  int timeout = 0;
  ReadNumber(file, "AlertTimeout", timeout);
  if (timeout > 0) settings.alert_timeout = std::chrono::seconds(timeout);
  return settings;
}

}  // namespace tarnby
