/*
 * Implements ConfigFile over two representations: a read-only object keeps the shared snapshot
 * from ReadIniSnapshot and answers lookups from it, while a writable one parses the snapshot's
 * text into its own IniDocument and drops the snapshot. Lookup picks whichever is held, and every
 * typed reader goes through ReadString, so all share its handling of absent keys. Writers change
 * only doc_, which reaches the file when Flush() replaces it whole. Integer and time parsing live
 * here, with failures mapped to zero by the readers.
 */
#include "config/config_file.h"

#include <strings.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/local_time.h"
#include "config/atomic_file.h"
#include "config/ini_cache.h"
#include "config/locations.h"

namespace tarnby {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts "0x" or "0X" plus hex digits as a 32-bit pattern, so "0xFFFFFFFF" gives -1; otherwise an
// optional "+" and a decimal int32. Trailing text, "+-3", overflow such as "2147483648", or a bare
// "0x" (too short for the hex branch, and decimal parsing stops at the x) gives nullopt.
std::optional<int32_t> ParseInteger(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data() + 2, end, value, 16);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return std::nullopt;
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Reads an unsigned run of digits at text[pos]; false when there is none or it
// is absurdly long.
bool TakeNumber(std::string_view text, size_t& pos, int& value) {
  const size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Allows at most four digits, so a value never exceeds 9999.
    if (pos - start >= 4) return false;
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

// Accepts h:m, h:m:s or h:m:s.f with one to three fraction digits, each field at most four digits
// long, then an optional AM or PM after one space.
std::optional<std::chrono::milliseconds> ParseTimeOfDay(std::string_view text) {
  size_t pos = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  if (!TakeNumber(text, pos, hour) || pos >= text.size() || text[pos] != ':') return {};
  ++pos;
  if (!TakeNumber(text, pos, minute)) return {};
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!TakeNumber(text, pos, second)) return {};
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const size_t start = pos;
      if (!TakeNumber(text, pos, millisecond) || pos - start > 3) return {};
      // Pads the fraction to milliseconds: ".5" becomes 500, ".05" becomes 50.
      for (size_t digits = pos - start; digits < 3; ++digits) millisecond *= 10;
    }
  }
  std::string_view suffix = TrimControl(text.substr(pos));
  if (!suffix.empty()) {
    // A 12-hour suffix needs a space right after the digits and an hour from 1 to 12; hour % 12
    // maps 12 AM to 0 and 12 PM to 12, and 1 PM becomes 13. Any other trailing text, such as ":4"
    // in "1:2:3:4", fails.
    const bool am = SameText(suffix, "AM"), pm = SameText(suffix, "PM");
    if ((!am && !pm) || pos == text.size() || text[pos] != ' ' || hour < 1 || hour > 12)
      return {};
    hour = hour % 12 + (pm ? 12 : 0);
  }
  // Ranges are checked after the 12-hour mapping, so "24:00:00" fails.
  if (hour > 23 || minute > 59 || second > 59) return {};
  return MakeTimeOfDay(hour, minute, second, millisecond);
}

void RefuseLineBreak(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw ConvertError("A line break cannot be stored in the configuration file");
}

}  // namespace

ConfigFile::ConfigFile(bool read_only) : ConfigFile(GetConfigFileName(), read_only) {}

ConfigFile::ConfigFile(std::string file_name, bool read_only)
    : file_name_(std::move(file_name)),
      read_only_(read_only),
      snapshot_(ReadIniSnapshot(file_name_)) {
  // A writer changes a copy of its own; readers share the parse.
  if (!read_only_) {
    // The copy is parsed from the snapshot's text, so a writer starts from the same content
    // readers see.
    doc_ = IniDocument::Parse(snapshot_->text());
    snapshot_.reset();
  }
}

std::optional<std::string_view> ConfigFile::Lookup(const std::string& key) const {
  if (snapshot_) return snapshot_->FindValue(section_, key);
  const IniDocument::Line* line = doc_.FindKey(section_, key);
  if (line == nullptr) return std::nullopt;
  return line->value;
}

void ConfigFile::Flush() {
  // Writes made on a read-only object went into the unused doc_ and are discarded here.
  if (read_only_) return;
  ReplaceWholeFile(file_name_, doc_.Serialize());
}

bool ConfigFile::SetSection(const std::string& name) {
  section_ = name;
  // Only SetSection rewrites backslashes; SelectSection takes the name as given.
  for (char& c : section_)
    if (c == '\\') c = '_';
  return true;
}

bool ConfigFile::SelectSection(const std::string& name, bool create) {
  if (!create) {
    size_t lines = 0;
    if (snapshot_) {
      // A section that exists but has no lines counts as missing when create is false.
      lines = snapshot_->SectionLineCount(name).value_or(0);
    } else if (const IniDocument::Section* found = doc_.FindSection(name)) {
      lines = found->lines.size();
    }
    if (lines == 0) return false;
  }
  section_ = name;
  return true;
}

void ConfigFile::ReadEntries(std::vector<std::string>& list) const {
  list.clear();
  if (snapshot_) {
    list = snapshot_->SectionNames();
  } else {
    for (const IniDocument::Section& section : doc_.sections()) list.push_back(section.name);
  }
  // Each reserved name is matched without regard to case and only its first occurrence is removed,
  // so a later "[schedule]" or a repeated "Defaults" stays in the list.
  for (const char* reserved : {"Schedule", "Defaults"}) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (SameText(*it, reserved)) {
        list.erase(it);
        break;
      }
    }
  }
}

bool ConfigFile::ValueExists(const std::string& key) const {
  return Lookup(key).has_value();
}

std::string ConfigFile::ReadString(const std::string& key) const {
  return std::string(Lookup(key).value_or(std::string_view()));
}

int32_t ConfigFile::ReadInteger(const std::string& key) const {
  // Unparsable text and absent keys both give 0, so ReadBool sees them as false.
  return ParseInteger(ReadString(key)).value_or(0);
}

bool ConfigFile::ReadBool(const std::string& key) const { return ReadInteger(key) != 0; }

std::chrono::milliseconds ConfigFile::ReadTime(const std::string& key) const {
  return ParseTimeOfDay(ReadString(key)).value_or(std::chrono::milliseconds::zero());
}

void ConfigFile::WriteString(const std::string& key, const std::string& value) {
  // The current section is checked too, since SetSection accepts any text and a line break in it
  // would start a new section on disk.
  RefuseLineBreak(section_);
  RefuseLineBreak(key);
  RefuseLineBreak(value);
  doc_.SetValue(section_, key, value);
}

void ConfigFile::WriteInteger(const std::string& key, int32_t value) {
  WriteString(key, std::to_string(value));
}

void ConfigFile::WriteBool(const std::string& key, bool value) {
  WriteString(key, value ? "1" : "0");
}

void ConfigFile::WriteTime(const std::string& key, std::chrono::milliseconds value) {
  WriteString(key, FormatHms(value));
}

void ConfigFile::DeleteKey(const std::string& key) { doc_.DeleteKey(section_, key); }

void ConfigFile::EraseSection(const std::string& name) { doc_.EraseSection(name); }

}  // namespace tarnby
