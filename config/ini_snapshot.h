// IniSnapshot: one parse of the configuration file's text, immutable and compact
// (the text once, plus offsets into it and an index of section names), so that
// every reader in the process can share it. Const after Parse; any thread may read
// it while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnby {

class IniSnapshot {
 public:
  // Reads text by the rules of IniDocument::Parse. The text must be shorter than
  // 4 GiB (offsets are 32 bits); std::length_error otherwise.
  static std::shared_ptr<const IniSnapshot> Parse(std::string text);

  const std::string& text() const { return text_; }

  // Lookups follow the last-match rule of IniDocument: the last section of a
  // name, the last line of a key; exact comparison, case included.
  std::optional<std::string_view> FindValue(std::string_view section,
                                            std::string_view key) const;
  // The number of lines of the last section of that name; nullopt without one.
  std::optional<size_t> SectionLineCount(std::string_view name) const;
  // Every section's name in file order, duplicates included.
  std::vector<std::string> SectionNames() const;

 private:
  static constexpr uint32_t kNoValue = UINT32_MAX;
  struct Span {
    uint32_t begin = 0;
    uint32_t size = 0;
  };
  struct Line {
    Span key;
    Span value;  // value.begin is kNoValue for a line without "="
  };
  struct Section {
    Span name;
    uint32_t first_line = 0;
    uint32_t line_count = 0;
  };

  IniSnapshot() = default;
  std::string_view View(Span span) const { return {text_.data() + span.begin, span.size}; }
  Span SpanOf(std::string_view part) const;
  const Section* FindSection(std::string_view name) const;

  std::string text_;
  std::vector<Section> sections_;
  std::vector<Line> lines_;
  std::vector<uint32_t> by_name_;  // section indexes ordered by name, then by position
};

}  // namespace tarnby
