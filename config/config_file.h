// ConfigFile: the configuration file as it is now, for one operation, with a
// current section that the key operations work on. A read-only object shares the
// process's cached parse (see ini_cache.h); a writable one changes a copy of its
// own. Owned by one caller on one thread; it writes the file only when Flush() is
// called on a writable object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_document.h"
#include "config/ini_snapshot.h"

namespace tarnby {

class ConfigFile {
 public:
  // Sees the current content of GetConfigFileName(), or file_name. A missing file
  // is an empty configuration; one that cannot be read raises FileOpenError. The
  // current section starts as "Default".
  explicit ConfigFile(bool read_only);
  ConfigFile(std::string file_name, bool read_only);
  // A lone file name would silently convert to the read-only flag.
  explicit ConfigFile(const char*) = delete;

  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::string& FileName() const { return file_name_; }
  bool ReadOnly() const { return read_only_; }
  const std::string& CurrentSection() const { return section_; }

  // Writes the whole file back when writable (crash-safe replacement); does
  // nothing when read-only. Raises FileCreateError. The destructor never writes.
  void Flush();

  // Makes name, with every "\" turned into "_", the current section. Always true.
  bool SetSection(const std::string& name);
  // Makes name (unchanged) current when create is true or the section exists with
  // at least one line; otherwise false and the current section stays.
  bool SelectSection(const std::string& name, bool create);
  // All section names in file order, less the first "Schedule" and the first
  // "Defaults" (any case). The list is replaced.
  void ReadEntries(std::vector<std::string>& list) const;

  bool ValueExists(const std::string& key) const;
  std::string ReadString(const std::string& key) const;  // "" when absent
  // Decimal or "0x"/"0X" hexadecimal; 0 when absent or unparsable.
  int32_t ReadInteger(const std::string& key) const;
  bool ReadBool(const std::string& key) const;  // integer not 0
  // "h:m:s" (also "h:m", optional AM/PM, ".zzz" milliseconds) as a time of day;
  // 0 when unparsable.
  std::chrono::milliseconds ReadTime(const std::string& key) const;

  // Writers raise ConvertError for a section, key or value with a line break,
  // which would change the file's structure when it is read again.
  void WriteString(const std::string& key, const std::string& value);
  void WriteInteger(const std::string& key, int32_t value);
  void WriteBool(const std::string& key, bool value);
  // "hh:mm:ss", 24 hours; whole days and milliseconds are left out.
  void WriteTime(const std::string& key, std::chrono::milliseconds value);

  void DeleteKey(const std::string& key);
  // Removes the last section of exactly that name with all its lines.
  void EraseSection(const std::string& name);

 private:
  // The key's value in the current section, from whichever of the two is held.
  std::optional<std::string_view> Lookup(const std::string& key) const;

  std::string file_name_;
  bool read_only_;
  std::shared_ptr<const IniSnapshot> snapshot_;  // read-only objects
  IniDocument doc_;                              // writable objects
  std::string section_ = "Default";
};

}  // namespace tarnby
