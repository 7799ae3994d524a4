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

// The reading rules, once for every reader of the text: calls on_section(name) for
// each "[name]" line and on_line(key, value, has_value) for each line inside a
// section, with views into text. A line without "=" comes as its whole trimmed text
// with has_value false.
template <typename OnSection, typename OnLine>
void ScanIniText(std::string_view text, OnSection&& on_section, OnLine&& on_line) {
  bool in_section = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const std::string_view line = TrimControl(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      on_section(TrimControl(line.substr(1, line.size() - 2)));
      in_section = true;
    } else if (in_section) {
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos)
        on_line(line, std::string_view(), false);
      else
        on_line(TrimControl(line.substr(0, equals)), TrimControl(line.substr(equals + 1)), true);
    }
  }
}

}  // namespace tarnby
