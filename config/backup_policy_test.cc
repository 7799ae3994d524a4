/*
 * Checks that entry policy keys lay over a base read from "Defaults", that absent keys change
 * nothing, that round settings come only from "Defaults", and that writing an entry record through
 * backup_config keeps the policy keys beside it.
 */
#include "config/backup_policy.h"

#include <gtest/gtest.h>

#include "config/backup_config.h"
#include "testsupport/config_fixture.h"

namespace tarnby {
namespace {

using testing::ConfigFileTest;
using BackupPolicyTest = ConfigFileTest;

TEST_F(BackupPolicyTest, EntryKeysLayOverTheBaseAndAbsentKeysKeepIt) {
  Write(
      "[Defaults]\nCompressFormat=zstd\nKeep=7\nVerify=1\nVerifyDir=/scratch/\n"
      "[db]\nCompressLevel=12\nKeep=3\nKeepDaily=0x0A\nKeepWeekly=4\nKeepMonthly=6\n"
      "Fetch=1\nVerify=0\nVerifyServer=verifier\n");
  EntryPolicy base;
  // The default entry is read first to form the base that the entry section then overlays.
  ReadEntryPolicy("(default)", base);
  EXPECT_EQ("zstd", base.compress_format);
  EXPECT_EQ(7, base.keep);
  EXPECT_TRUE(base.verify);

  EntryPolicy policy = base;
  ReadEntryPolicy("db", policy);
  EXPECT_EQ("zstd", policy.compress_format);  // from the base
  EXPECT_EQ(12, policy.compress_level);
  EXPECT_TRUE(policy.fetch);
  EXPECT_FALSE(policy.verify);  // the entry turns it off again
  EXPECT_EQ("verifier", policy.verify_server);
  EXPECT_EQ("/scratch/", policy.verify_dir);
  EXPECT_EQ(3, policy.keep);
  // "0x0A" is hexadecimal and reads as 10.
  EXPECT_EQ(10, policy.keep_daily);
  EXPECT_EQ(4, policy.keep_weekly);
  EXPECT_EQ(6, policy.keep_monthly);
  EXPECT_TRUE(policy.HasRetention());
}

TEST_F(BackupPolicyTest, NoKeysMeanNothingChanges) {
  Write("[Defaults]\nBackupDir=/b/\n[db]\nPath=/x.fdb\n");
  EntryPolicy policy;
  ReadEntryPolicy("db", policy);
  EXPECT_EQ(EntryPolicy{}, policy);
  EXPECT_FALSE(policy.HasRetention());
  EXPECT_EQ(RoundSettings{}, ReadRoundSettings());
}

TEST_F(BackupPolicyTest, RoundSettingsComeFromDefaultsOnly) {
  Write(
      "[Defaults]\nCompressThreads=2\nCatalogFile=/var/c.db\nMetricsFile=/m/tarnby.prom\n"
      "OnFailure=/usr/bin/notify fail\nOnSuccess=/usr/bin/notify ok\nAlertTimeout=5\n"
      "[db]\nOnFailure=/bin/evil\nCompressThreads=9\n");
  // The [db] section's OnFailure and CompressThreads are ignored; only Defaults counts.
  const RoundSettings settings = ReadRoundSettings();
  EXPECT_EQ(2, settings.compress_threads);
  EXPECT_EQ("/var/c.db", settings.catalog_file);
  EXPECT_EQ("/m/tarnby.prom", settings.metrics_file);
  EXPECT_EQ("/usr/bin/notify fail", settings.on_failure);
  EXPECT_EQ("/usr/bin/notify ok", settings.on_success);
  EXPECT_EQ(std::chrono::seconds(5), settings.alert_timeout);
}

// The remote protocol writes an entry as its fixed record; the policy keys an
// administrator put there must survive such a write.
TEST_F(BackupPolicyTest, AnEntryWriteKeepsThePolicyKeys) {
  Write("[db]\nPath=/x.fdb\nVerify=1\nKeep=5\nCompressFormat=zstd\n");
  BackupEntry entry;
  // The entry is read, changed and written back as the remote protocol does; the policy keys in
  // the same section must outlive that write.
  ReadBackupEntry("db", entry);
  entry.path = "/y.fdb";
  WriteBackupEntry("db", entry);
  EntryPolicy policy;
  ReadEntryPolicy("db", policy);
  EXPECT_TRUE(policy.verify);
  EXPECT_EQ(5, policy.keep);
  EXPECT_EQ("zstd", policy.compress_format);
}

}  // namespace
}  // namespace tarnby
