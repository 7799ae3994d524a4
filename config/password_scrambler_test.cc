/*
 * Tests the scrambler against hand-decoded inputs, round trips over random text and over every
 * byte value, the filler-length bounds, the key checks, PickRandomChars and concurrent use.
 * FillerRuns splits scrambled text at key characters, so filler lengths can be measured without
 * knowing which characters were drawn. Test inputs come from fixed-seed mt19937 engines and repeat
 * on every run; only the scrambler's own filler differs between runs.
 */
#include "config/password_scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace tarnby {
namespace {

const std::string kKey = kScramblingKey;
const std::string kFailure = kUnscrambleFailure;

bool InKey(char c) { return kKey.find(c) != std::string::npos; }

// Runs of filler between key characters: [leading, after key char 1, ...].
std::vector<size_t> FillerRuns(const std::string& scrambled) {
  // The first counter holds the leading filler, and each key character opens a new counter. A text
  // of n bytes therefore gives 2n + 1 runs, so "secret" gives 13.
  std::vector<size_t> runs{0};
  for (const char c : scrambled) {
    if (InKey(c))
      runs.push_back(0);
    else
      ++runs.back();
  }
  return runs;
}

std::string RandomBytes(std::mt19937& rng, size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>(byte(rng));
  return text;
}

// Worked out by hand from the key "Vw4pLx9QaR2nZe7K", rotating it right after
// every character, with filler picked from the characters not in the key.
TEST(UnscramblePassword, DecodesHandMadeValues) {
  // Trace of "0wpVp": '0' is filler. 'w' sits at index 1 and, after one rotation, 'p' at index 4,
  // giving 1 + 16·4 = 65 = 'A'. After two more rotations 'V' is at 2 and 'p' at 6, giving 98 =
  // 'b'. "A0w13pVz/" keeps only three key characters, an odd count, so it fails.
  const struct {
    std::string scrambled;
    std::string clear;
  } cases[] = {
      {"A0w13pVz/pb", "Ab"},
      {"0wpVp", "Ab"},
      {"1VKeZ", std::string("\x00\xff", 2)},
      {"0", ""},
      {"", ""},
      {"A0w13pVz/p", "Ab"},
      {"A0w13pVz/", kFailure},
      {"A0w13p!Vz/ p\xe9", "Ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.clear, UnscramblePassword(c.scrambled, kKey)) << c.scrambled;
}

TEST(ScramblePassword, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(12345);
  for (size_t length = 0; length <= 40; ++length) {
    std::string text = RandomBytes(rng, length);
    // Forces the extreme bytes 0 and 255 into the text for every length of two or more.
    if (length >= 2) text[0] = '\0', text[length - 1] = '\xff';
    const std::string scrambled = ScramblePassword(text, kKey, 0, 5);
    EXPECT_EQ(text, UnscramblePassword(scrambled, kKey)) << length;
    // With limits 0..5, the leading run is 1..5 and each of the 2n gaps 0..4. That gives at least
    // 2n + 1 characters and at most 2n + 5 + 8n = 10n + 5.
    EXPECT_GE(scrambled.size(), 2 * length + 1);
    EXPECT_LE(scrambled.size(), 10 * length + 5);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(all, UnscramblePassword(ScramblePassword(all, kKey, 0, 5), kKey));
}

TEST(ScramblePassword, FillerRunsStayWithinLimits) {
  // In {3,3}, Below(0) yields 0, so every gap is exactly 3 and the leading run 4. In {0,200}, the
  // maximum is capped at 100, and the 48-character filler pool then caps every run at 48.
  const struct {
    uint16_t min, max;
    size_t lead_min, lead_max, gap_min, gap_max;
  } cases[] = {
      {0, 5, 1, 5, 0, 4},    {5, 0, 1, 5, 0, 4},   {0, 0, 1, 1, 0, 0},
      {3, 3, 4, 4, 3, 3},    {0, 200, 1, 48, 0, 48}, {200, 300, 48, 48, 48, 48},
  };
  for (const auto& c : cases) {
    std::set<size_t> gaps_seen;
    for (int round = 0; round < 50; ++round) {
      const std::string scrambled = ScramblePassword("secret", kKey, c.min, c.max);
      ASSERT_EQ("secret", UnscramblePassword(scrambled, kKey));
      const std::vector<size_t> runs = FillerRuns(scrambled);
      ASSERT_EQ(13u, runs.size());
      EXPECT_GE(runs[0], c.lead_min) << c.min << "," << c.max;
      EXPECT_LE(runs[0], c.lead_max) << c.min << "," << c.max;
      for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i], c.gap_min) << c.min << "," << c.max;
        EXPECT_LE(runs[i], c.gap_max) << c.min << "," << c.max;
        gaps_seen.insert(runs[i]);
      }
    }
    // The filler length is drawn anew for every gap.
    if (c.gap_min != c.gap_max) {
      // 50 rounds of 12 gaps give 600 draws; a single distinct length would mean the length was
      // drawn only once.
      EXPECT_GT(gaps_seen.size(), 1u);
    }
  }
}

TEST(ScramblePassword, EmptyPasswordIsFillerOnly) {
  const std::string scrambled = ScramblePassword("", kKey, 0, 5);
  // With no key characters only the leading run exists, which is 1..5 characters for limits 0..5.
  EXPECT_GE(scrambled.size(), 1u);
  EXPECT_LE(scrambled.size(), 5u);
  for (const char c : scrambled) EXPECT_FALSE(InKey(c));
  EXPECT_EQ("", UnscramblePassword(scrambled, kKey));
}

TEST(ScramblePassword, RemovingAKeyCharacterFailsRemovingFillerDoesNot) {
  const std::string scrambled = ScramblePassword("pw", kKey, 2, 3);
  // "pw" has four key characters. Dropping one leaves three, which fails, while dropping filler or
  // appending the filler '0' leaves the decode unchanged.
  const size_t key_at = scrambled.find_first_of(kKey);
  const size_t filler_at = scrambled.find_first_not_of(kKey);
  EXPECT_EQ(kFailure, UnscramblePassword(std::string(scrambled).erase(key_at, 1), kKey));
  EXPECT_EQ("pw", UnscramblePassword(std::string(scrambled).erase(filler_at, 1), kKey));
  EXPECT_EQ("pw", UnscramblePassword(scrambled + "0", kKey));
}

TEST(ScramblePassword, InvalidKeysAreRefused) {
  const std::string bad_keys[] = {
      "Vw4pLx9QaR2nZe7",   // 15 characters
      "Vw4pLx9QaR2nZe7V",  // V twice
      "Vw4pLx9QaR2nZe7*",  // not in the alphabet
      "",
  };
  for (const std::string& key : bad_keys) {
    EXPECT_EQ("", ScramblePassword("pw", key, 0, 5)) << key;
    EXPECT_EQ(kFailure, UnscramblePassword("", key)) << key;
  }
  // A 17-character key passes, because only the length minimum, the alphabet and uniqueness are
  // checked.
  const std::string longer = kKey + "b";
  EXPECT_EQ("pw", UnscramblePassword(ScramblePassword("pw", longer, 0, 5), longer));
}

TEST(PickRandomChars, DistinctCharactersCappedAtThePool) {
  const std::string pool = "abcdef";
  EXPECT_EQ("", PickRandomChars(pool, 0));
  // A negative count and an empty pool both give an empty result.
  EXPECT_EQ("", PickRandomChars(pool, -3));
  EXPECT_EQ("", PickRandomChars("", 4));
  for (int count : {1, 4, 6, 50}) {
    const std::string picked = PickRandomChars(pool, count);
    EXPECT_EQ(std::min<size_t>(count, pool.size()), picked.size());
    // Equal sizes of the string and its character set prove that no character was picked twice.
    EXPECT_EQ(picked.size(), std::set<char>(picked.begin(), picked.end()).size());
    for (const char c : picked) EXPECT_NE(std::string::npos, pool.find(c));
  }
}

TEST(ScramblePassword, ThreadsMayScrambleAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread seeds its own engine with its index and builds texts of 0..19 bytes. Only the
      // scrambler's generator is shared, which is the part under test.
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const std::string text = RandomBytes(rng, static_cast<size_t>(i % 20));
        if (UnscramblePassword(ScramblePassword(text, kKey, 0, 5), kKey) != text) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace tarnby
