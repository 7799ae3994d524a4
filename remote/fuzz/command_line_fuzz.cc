// libFuzzer entry: every input must keep the line reader and the parameter
// splitter in agreement with their reference versions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/fuzz/command_line_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string failure = tarnby::fuzz::CheckCommandLineProperties(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    fprintf(stderr, "property failed: %s\n", failure.c_str());
    abort();
  }
  return 0;
}
