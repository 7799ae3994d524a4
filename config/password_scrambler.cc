/*
 * Turns each byte of a password into two key characters: the low nibble and then the high nibble
 * index a working copy of the key, and that copy rotates right one place after every character.
 * The unscrambler replays the same rotations to map positions back to nibbles. Filler comes from
 * the alphabet characters absent from the key, so it can never be mistaken for a key character and
 * is simply dropped when decoding. One process-wide generator, locked for each draw, supplies both
 * the filler lengths and the filler characters.
 */
#include "config/password_scrambler.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string_view>

namespace tarnby {
namespace {

// Two remote connections may scramble at once; the generator must not be torn.
class FillerRandom {
 public:
  void Seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.seed(seed);
  }
  // Uniform in 0..limit-1; 0 when limit < 1.
  int Below(int limit) {
    if (limit < 1) return 0;
    // The distribution is built outside the lock; only the draw from the shared engine is
    // serialised.
    std::uniform_int_distribution<int> dist(0, limit - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    return dist(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

FillerRandom& Random() {
  static FillerRandom random;
  return random;
}

bool IsValidKey(std::string_view key) {
  // Indexes up to 15 are used, hence at least 16 characters. A repeated character would make find
  // return its first position and decode wrongly, so every character must be unique.
  if (key.size() < 16) return false;
  const std::string_view alphabet = kScrambleAlphabet;
  for (size_t i = 0; i < key.size(); ++i) {
    if (alphabet.find(key[i]) == std::string_view::npos) return false;
    if (key.find(key[i], i + 1) != std::string_view::npos) return false;
  }
  return true;
}

void RotateRight(std::string& key) {
  // Rotating the reversed range left by one moves the last character to the front, e.g. "abc"
  // becomes "cab".
  std::rotate(key.rbegin(), key.rbegin() + 1, key.rend());
}

}  // namespace

void SeedPasswordFiller(uint64_t seed) { Random().Seed(seed); }

std::string PickRandomChars(const std::string& pool, int count) {
  std::string rest = pool;
  const size_t wanted = count < 0 ? 0 : std::min(static_cast<size_t>(count), pool.size());
  std::string result;
  result.reserve(wanted);
  while (result.size() < wanted) {
    const int length = static_cast<int>(rest.size());
    // Counting from the end still picks uniformly. Erasing the chosen character keeps the picks
    // distinct.
    const size_t index = static_cast<size_t>(length - 1 - Random().Below(length));
    result += rest[index];
    rest.erase(index, 1);
  }
  return result;
}

std::string ScramblePassword(const std::string& text, const std::string& key,
                             uint16_t min_filler, uint16_t max_filler) {
  int low = min_filler, high = max_filler;
  if (low > high) std::swap(low, high);
  // Example: limits 200 and 300 become low 100 and high 100. The pool holds only 64 − 16 = 48
  // characters, so PickRandomChars then caps every run at 48.
  high = std::min(high, 100);
  low = std::min(low, high);
  if (!IsValidKey(key)) return "";

  std::string pool;
  for (const char c : std::string_view(kScrambleAlphabet))
    if (key.find(c) == std::string::npos) pool += c;

  std::string working = key;
  std::string core;
  core.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Example: 'A' is 65, so it becomes key[1] and then, after one rotation, the character now at
    // index 4 (65 / 16 = 4).
    core += working[b % 16];
    RotateRight(working);
    core += working[b / 16];
    RotateRight(working);
  }

  auto filler = [&](int extra) {
    // Below(high − low) + low lies in low..high−1, and extra adds one to the leading run only.
    // With limits 0..5 the leading run is 1..5 characters and every other run 0..4.
    return PickRandomChars(pool, Random().Below(high - low) + low + extra);
  };
  std::string result = filler(1);
  for (const char c : core) {
    result += c;
    result += filler(0);
  }
  return result;
}

std::string UnscramblePassword(const std::string& scrambled, const std::string& key) {
  if (!IsValidKey(key)) return kUnscrambleFailure;
  std::string kept;
  for (const char c : scrambled)
    if (key.find(c) != std::string::npos) kept += c;
  // An odd count would leave half a byte, so the input is refused.
  if (kept.size() % 2 != 0) return kUnscrambleFailure;

  std::string working = key;
  std::string text;
  text.reserve(kept.size() / 2);
  for (size_t i = 0; i < kept.size(); i += 2) {
    const size_t low = working.find(kept[i]);
    RotateRight(working);
    const size_t high = working.find(kept[i + 1]);
    RotateRight(working);
    // Positions above 15 can only come from a key longer than 16 characters; the mask keeps the
    // result within one byte.
    text += static_cast<char>((low + 16 * high) & 0xFF);
  }
  return text;
}

}  // namespace tarnby
