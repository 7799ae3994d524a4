/*
 * Parses text once into 32-bit spans over the moved-in text, with section indexes sorted by name
 * so FindSection binary searches for the last section of a name; FindValue and SectionLineCount
 * start from there.
 */
#include "config/ini_snapshot.h"

#include <algorithm>
#include <stdexcept>

#include "config/ini_document.h"

namespace tarnby {

std::shared_ptr<const IniSnapshot> IniSnapshot::Parse(std::string text) {
  // Keeping the size below kNoValue lets every offset fit in 32 bits and no real offset equal the
  // no-value mark.
  if (text.size() >= kNoValue) throw std::length_error("configuration text of 4 GiB or more");
  std::shared_ptr<IniSnapshot> snapshot(new IniSnapshot());
  // The text is moved in before scanning so the views the scanner yields point into text_, which
  // SpanOf turns into offsets.
  snapshot->text_ = std::move(text);
  IniSnapshot& s = *snapshot;
  ScanIniText(
      s.text_,
      [&](std::string_view name) {
        // A section's lines arrive right after it, so they occupy lines_ from first_line on, one
        // after another.
        s.sections_.push_back({s.SpanOf(name), static_cast<uint32_t>(s.lines_.size()), 0});
      },
      [&](std::string_view key, std::string_view value, bool has_value) {
        s.lines_.push_back({s.SpanOf(key), has_value ? s.SpanOf(value) : Span{kNoValue, 0}});
        ++s.sections_.back().line_count;
      });
  s.sections_.shrink_to_fit();
  s.lines_.shrink_to_fit();
  s.by_name_.resize(s.sections_.size());
  for (uint32_t i = 0; i < s.by_name_.size(); ++i) s.by_name_[i] = i;
  // Stable: sections of one name stay in file order, so the last of them is found last.
  std::stable_sort(s.by_name_.begin(), s.by_name_.end(), [&](uint32_t a, uint32_t b) {
    // Example: sections B, A, B at indexes 0, 1, 2 give by_name_ {1, 0, 2}.
    return s.View(s.sections_[a].name) < s.View(s.sections_[b].name);
  });
  return snapshot;
}

IniSnapshot::Span IniSnapshot::SpanOf(std::string_view part) const {
  // An empty view may point anywhere; its offset does not matter.
  if (part.empty()) return {0, 0};
  return {static_cast<uint32_t>(part.data() - text_.data()), static_cast<uint32_t>(part.size())};
}

const IniSnapshot::Section* IniSnapshot::FindSection(std::string_view name) const {
  // upper_bound stops past the last equal name; for B in the example above the entry before it is
  // 2, the later B.
  const auto after = std::upper_bound(
      by_name_.begin(), by_name_.end(), name,
      [&](std::string_view wanted, uint32_t index) { return wanted < View(sections_[index].name); });
  if (after == by_name_.begin()) return nullptr;
  const Section& last = sections_[*(after - 1)];
  return View(last.name) == name ? &last : nullptr;
}

std::optional<std::string_view> IniSnapshot::FindValue(std::string_view section,
                                                       std::string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  for (uint32_t i = found->first_line + found->line_count; i-- > found->first_line;) {
    const Line& line = lines_[i];
    // A line written as v= yields an empty value, while a line without "=" is skipped.
    if (line.value.begin != kNoValue && View(line.key) == key) return View(line.value);
  }
  return std::nullopt;
}

std::optional<size_t> IniSnapshot::SectionLineCount(std::string_view name) const {
  const Section* found = FindSection(name);
  if (found == nullptr) return std::nullopt;
  return found->line_count;
}

std::vector<std::string> IniSnapshot::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& section : sections_) names.emplace_back(View(section.name));
  return names;
}

}  // namespace tarnby
