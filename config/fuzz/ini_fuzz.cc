// libFuzzer harness for the configuration file reader: any bytes must load without
// a crash, and what is written back must read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string written = tarnby::IniDocument::Parse(text).Serialize();
  if (tarnby::IniDocument::Parse(written).Serialize() != written) abort();
  return 0;
}
