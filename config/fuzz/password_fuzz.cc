// libFuzzer harness for the password unscrambler: any stored text must decode
// without a crash, and a scrambled password must decode to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/password_scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarnby::UnscramblePassword(text, tarnby::kScramblingKey);
  // A key-sized prefix of the input doubles as a (mostly invalid) key.
  tarnby::UnscramblePassword(text, text.substr(0, 16));
  const std::string scrambled = tarnby::ScramblePassword(text, tarnby::kScramblingKey, 0, 5);
  if (tarnby::UnscramblePassword(scrambled, tarnby::kScramblingKey) != text) abort();
  return 0;
}
