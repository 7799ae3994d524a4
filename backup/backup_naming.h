// Turns the backup and log file name templates of an entry into file names.
// Plain functions over the directories and extension the backup round holds;
// safe on any thread ("%N" numbering looks at the file system, nothing else).
#pragma once

#include <functional>
#include <string>

#include "common/local_time.h"

namespace tarnby {

// Where files go when a template names no directory; filled from the "Defaults" section.
struct BackupLocations {
  std::string backup_dir;        // e.g. "/tmp/"
  std::string log_dir;           // e.g. "/var/log/fb"
  std::string backup_extension;  // with its leading ".", e.g. ".gbk"
};

// Replaces "%D" (yyyy-mm-dd), "%T" (hh-nn-ss), "%E" (entry name with ":", "\" and "/"
// turned into "_") and then "%N" (the smallest n >= 1 for which no file system object
// of the resulting name exists), in that order.
// taken, when given, replaces the existence test of "%N" candidates.
std::string ExpandTemplate(const std::string& entry, const std::string& name_template,
                           LocalTime when,
                           const std::function<bool(const std::string&)>& taken = {});

// Never empty. Adds BackupDir when the template names no directory and BackupExtension
// when it has no extension; spaces in the result become "_". A "%N" number counts
// as taken when the final name exists, and with compressed also when its name with
// compressed_extension (".gz" or ".zst") exists, so numbered backups never replace an
// earlier one.
std::string MakeBackupFileName(const BackupLocations& locations, const std::string& entry,
                               const std::string& name_template, LocalTime when,
                               bool compressed = false,
                               const std::string& compressed_extension = ".gz");

// Empty when the entry has no log file. A template without "/" selects
// "<Logdir>/<entry>.log", whatever its text.
std::string MakeLogFileName(const BackupLocations& locations, const std::string& entry,
                            const std::string& name_template, LocalTime when);

// The part of name from its last "." on, when that "." comes after the last "/";
// otherwise empty.
std::string ExtractFileExtension(const std::string& name);

// name with its extension replaced by extension (appended when it has none).
std::string ChangeFileExtension(const std::string& name, const std::string& extension);

}  // namespace tarnby
