// Random bytes through the two readers of stored text: the INI parser and the
// password unscrambler. The libFuzzer harnesses in fuzz/ go deeper; this keeps the
// same properties checked in every test run.
#include <gtest/gtest.h>

#include <random>

#include "config/ini_document.h"
#include "config/ini_snapshot.h"
#include "config/password_scrambler.h"

namespace tarnby {
namespace {

// Bytes biased towards the characters that carry structure in the file.
std::string RandomText(std::mt19937& rng) {
  static const std::string kSpecial = "[]=;\n\r \t\\*+,0xV";
  // Lengths run 0..200, so empty input is covered too.
  std::uniform_int_distribution<int> length(0, 200), byte(0, 255), pick(0, 3);
  std::uniform_int_distribution<size_t> special(0, kSpecial.size() - 1);
  std::string text;
  for (int i = length(rng); i > 0; --i)
    text += pick(rng) == 0 ? static_cast<char>(byte(rng)) : kSpecial[special(rng)];
  return text;
}

TEST(RandomInput, IniTextReadsAndWritesBackStably) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(rng);
    const IniDocument doc = IniDocument::Parse(text);
    const std::string written = doc.Serialize();
    // Only the second write must match the first: the first Serialize may change the raw text, but
    // after that writing must be stable.
    ASSERT_EQ(written, IniDocument::Parse(written).Serialize()) << ::testing::PrintToString(text);
    for (const IniDocument::Section& section : doc.sections()) {
      for (const IniDocument::Line& line : section.lines) {
        if (!line.has_value) continue;
        // Checks only that some line is found under that section and key, not which line it is.
        const IniDocument::Line* found = doc.FindKey(section.name, line.key);
        ASSERT_NE(nullptr, found);
      }
    }
  }
}

// The shared read-only parse and the writable document read every text alike.
TEST(RandomInput, SnapshotReadsLikeTheDocument) {
  std::mt19937 rng(20250105);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(rng);
    const IniDocument doc = IniDocument::Parse(text);
    const std::shared_ptr<const IniSnapshot> snapshot = IniSnapshot::Parse(text);
    std::vector<std::string> names;
    for (const IniDocument::Section& section : doc.sections()) names.push_back(section.name);
    // Names are compared in order and with any duplicates, so the snapshot must list sections
    // exactly as the document holds them.
    ASSERT_EQ(names, snapshot->SectionNames()) << ::testing::PrintToString(text);
    for (const IniDocument::Section& section : doc.sections()) {
      const IniDocument::Section* last = doc.FindSection(section.name);
      // value_or keeps a missing count from throwing, so the assertion reports it as a failed
      // comparison instead.
      ASSERT_EQ(last->lines.size(), snapshot->SectionLineCount(section.name).value_or(99));
      for (const IniDocument::Line& line : section.lines) {
        const IniDocument::Line* found = doc.FindKey(section.name, line.key);
        const std::optional<std::string_view> value = snapshot->FindValue(section.name, line.key);
        // Presence must agree first; the value is compared only when both sides found the key.
        ASSERT_EQ(found != nullptr, value.has_value()) << ::testing::PrintToString(text);
        if (found != nullptr) {
          ASSERT_EQ(found->value, *value) << ::testing::PrintToString(text);
        }
      }
    }
    ASSERT_FALSE(snapshot->SectionLineCount("no such section").has_value());
  }
}

TEST(RandomInput, UnscramblerTakesAnyText) {
  std::mt19937 rng(7);
  const std::string key = kScramblingKey;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(rng);
    const std::string clear = UnscramblePassword(text, key);
    size_t key_chars = 0;
    // Counts the key characters. An even count must decode to half as many bytes, and an odd count
    // to the failure marker.
    for (const char c : text) key_chars += key.find(c) != std::string::npos;
    if (key_chars % 2 == 0)
      EXPECT_EQ(key_chars / 2, clear.size());
    else
      EXPECT_EQ(kUnscrambleFailure, clear);
    // The random text, including bytes outside the alphabet, must survive a round trip unchanged.
    EXPECT_EQ(text, UnscramblePassword(ScramblePassword(text, key, 0, 5), key));
  }
}

}  // namespace
}  // namespace tarnby
