// The opt-in keys beyond the entry record the remote protocol carries: how an
// entry's backup is compressed, fetched, verified and kept (EntryPolicy, laid over
// "Defaults" like the entry itself), and the round-wide settings of "Defaults"
// (RoundSettings). Read only from the file: the remote protocol never writes them,
// and its entry writes leave them alone. Any thread.
#pragma once

#include <chrono>
#include <string>

namespace tarnby {

struct EntryPolicy {
  std::string
      compress_format;        // "zlib" (also when empty) or "zstd", any case; checked by the round
  int compress_level = 0;     // 0: the format's default (zlib 9, zstd 3)
  bool fetch = false;         // the backup is written on this machine, whatever the server
  bool verify = false;        // restore into a scratch database and validate it
  std::string verify_server;  // empty: the entry's server
  std::string verify_dir;     // a directory on the verifying server; empty: "/tmp/"
  int keep = 0;               // retention; 0 keeps everything for that rule
  int keep_daily = 0;
  int keep_weekly = 0;
  int keep_monthly = 0;

  bool HasRetention() const {
    return keep > 0 || keep_daily > 0 || keep_weekly > 0 || keep_monthly > 0;
  }
  friend bool operator==(const EntryPolicy&, const EntryPolicy&) = default;
};

struct RoundSettings {
  int compress_threads = 0;  // 0: one per core
  std::string catalog_file;  // empty: the default location (see catalog/catalog.h)
  std::string metrics_file;  // empty: no metrics file
  std::string on_failure;    // command run after a failed entry; empty: none
  std::string on_success;    // command run after a good entry; empty: none
  std::chrono::seconds alert_timeout{60};

  friend bool operator==(const RoundSettings&, const RoundSettings&) = default;
};

// Lays the policy keys of entry `name` over policy (keys that are absent keep the
// value passed in): CompressFormat, CompressLevel, Fetch, Verify, VerifyServer,
// VerifyDir, Keep, KeepDaily, KeepWeekly, KeepMonthly. "(default)" names "Defaults".
void ReadEntryPolicy(const std::string& name, EntryPolicy& policy);

// CompressThreads, CatalogFile, MetricsFile, OnFailure, OnSuccess and AlertTimeout
// (seconds; 0 or absent: 60) of "Defaults".
RoundSettings ReadRoundSettings();

}  // namespace tarnby
