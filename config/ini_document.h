// The configuration file's INI text held in memory: sections of key=value lines,
// loaded and written whole. A plain value owned by one configuration object;
// not shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnby {

class IniDocument {
 public:
  struct Line {
    std::string key;    // whole trimmed text for a line without "="
    std::string value;
    bool has_value = false;  // the line had "=", so it can be found as a key
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };

  // Lines are split at LF and trimmed of bytes <= 32; blank lines, ";" comments
  // and lines before the first "[section]" are dropped.
  static IniDocument Parse(std::string_view text);
  // "[name]" LF, the section's lines, an empty line; for every section in order.
  std::string Serialize() const;

  const std::vector<Section>& sections() const { return sections_; }

  // Lookups follow the last-match rule: the last section of a name, the last
  // line of a key. Names and keys compare exactly, case included.
  const Section* FindSection(std::string_view name) const;
  const Line* FindKey(std::string_view section, std::string_view key) const;

  // Replaces the key's last line in place, or appends it to the section, which
  // is appended to the document when missing.
  void SetValue(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view name);

 private:
  Section* FindSectionMutable(std::string_view name);

  std::vector<Section> sections_;
};

// Removes leading and trailing bytes with codes up to 32.
std::string_view TrimControl(std::string_view text);

}  // namespace tarnby
