/*
 * Holds configuration text as sections of lines in file order: Parse fills it through ScanIniText
 * and Serialize writes it back whole. Lookups and edits search backward, so only the last section
 * of a name and its last line of a key are read, changed or removed.
 */
#include "config/ini_document.h"

namespace tarnby {
namespace {

// The cast to unsigned char keeps bytes of 128 and above from counting as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

template <typename Lines>
auto LastKey(Lines& lines, std::string_view key) -> decltype(&lines[0]) {
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].has_value && lines[i].key == key) return &lines[i];
  return nullptr;
}

}  // namespace

std::string_view TrimControl(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  ScanIniText(
      text, [&](std::string_view name) { doc.sections_.push_back({std::string(name), {}}); },
      [&](std::string_view key, std::string_view value, bool has_value) {
        // ScanIniText reports lines only after a section, so back() always has a section to take
        // them.
        doc.sections_.back().lines.push_back({std::string(key), std::string(value), has_value});
      });
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const Section& section : sections_) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const Line& line : section.lines) {
      out += line.key;
      if (line.has_value) {
        out += '=';
        out += line.value;
      }
      out += '\n';
    }
    // Parse drops the empty line after each section again, so reading this output back yields the
    // same text.
    out += '\n';
  }
  return out;
}

const IniDocument::Section* IniDocument::FindSection(std::string_view name) const {
  for (size_t i = sections_.size(); i-- > 0;)
    if (sections_[i].name == name) return &sections_[i];
  return nullptr;
}

IniDocument::Section* IniDocument::FindSectionMutable(std::string_view name) {
  return const_cast<Section*>(FindSection(name));
}

const IniDocument::Line* IniDocument::FindKey(std::string_view section,
                                              std::string_view key) const {
  const Section* found = FindSection(section);
  return found == nullptr ? nullptr : LastKey(found->lines, key);
}

void IniDocument::SetValue(std::string_view section, std::string_view key,
                           std::string_view value) {
  Section* found = FindSectionMutable(section);
  if (found == nullptr) {
    sections_.push_back({std::string(section), {}});
    found = &sections_.back();
  }
  if (Line* line = LastKey(found->lines, key)) {
    line->value = value;
  } else {
    found->lines.push_back({std::string(key), std::string(value), true});
  }
}

void IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  Section* found = FindSectionMutable(section);
  if (found == nullptr) return;
  // Only the last line of the key goes: with v=1 then v=2 in a section, deleting v leaves v=1 to
  // be found.
  if (Line* line = LastKey(found->lines, key))
    found->lines.erase(found->lines.begin() + (line - found->lines.data()));
}

void IniDocument::EraseSection(std::string_view name) {
  for (size_t i = sections_.size(); i-- > 0;) {
    if (sections_[i].name == name) {
      // Erases just the last section of the name; an earlier one of that name then becomes the one
      // found.
      sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace tarnby
