// libFuzzer harness for the configuration file reader: any bytes must load without
// a crash, what is written back must read back to the same text, and the shared
// read-only parse must find what the document finds.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/ini_document.h"
#include "config/ini_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnby::IniDocument doc = tarnby::IniDocument::Parse(text);
  const std::string written = doc.Serialize();
  if (tarnby::IniDocument::Parse(written).Serialize() != written) abort();

  const auto snapshot = tarnby::IniSnapshot::Parse(std::string(text));
  std::vector<std::string> names;
  for (const auto& section : doc.sections()) {
    names.push_back(section.name);
    for (const auto& line : section.lines) {
      const auto* found = doc.FindKey(section.name, line.key);
      const auto value = snapshot->FindValue(section.name, line.key);
      if ((found != nullptr) != value.has_value()) abort();
      if (found != nullptr && found->value != *value) abort();
    }
  }
  if (names != snapshot->SectionNames()) abort();
  return 0;
}
