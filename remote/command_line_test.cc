/*
 * Tests the remote protocol's text helpers: SplitParams, MatchCommand, and ScanLine with
 * LineReader. Table cases pin down exact edge behaviour. A randomized test then feeds mixed byte
 * streams to fuzz::CheckCommandLineProperties, where an empty result means every check held.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "remote/fuzz/command_line_checks.h"
#include "remote/line_reader.h"
#include "remote/param_splitter.h"

namespace tarnby {
namespace {

using Params = std::vector<std::string>;

TEST(ParamSplitterTest, SplitsByProtocolRules) {
  struct Case {
    std::string text;
    Params expected;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a", {"a"}},
      {"a**b", {"a", "b"}},
      {"a* *b", {"a", "", "b"}},
      {"*a", {"a"}},
      {"a*", {"a"}},
      {"***", {}},
      {"  a b  *  c \t", {"a b", "c"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
      {"\x01x\x1f*\x7f", {"x", "\x7f"}},
      {"\xff*\xa0 ", {"\xff", "\xa0"}},  // high bytes are text, not blanks
  };
  // Per the table, a field with nothing between delimiters is dropped, but one holding only blanks
  // becomes an empty string; bytes below 0x20 are trimmed from the edges, while 0x7f, high bytes
  // and an inner NUL stay.
  for (const Case& c : cases) EXPECT_EQ(SplitParams(c.text, '*'), c.expected) << c.text;
}

TEST(ParamSplitterTest, BlankDelimiterKeepsOtherBlanks) {
  // Adjacent spaces give an empty field that is dropped, and the tab stays inside a parameter.
  EXPECT_EQ(SplitParams(" a  b\tc ", ' '), (Params{"a", "b\tc"}));
}

TEST(ParamSplitterTest, MatchesWordAloneOrBeforeDelimiter) {
  struct Case {
    std::string line;
    std::optional<std::string> params;
  } cases[] = {
      {"HANDSHAKE", ""},
      {"handshake", ""},
      {"HandShake*2", "2"},
      {"HANDSHAKE*", ""},
      {"HANDSHAKE* a *b ", " a *b "},
      {"HANDSHAKE ", std::nullopt},
      {" HANDSHAKE", std::nullopt},
      {"HANDSHAKEX", std::nullopt},
      {"HANDSHAK", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The word must stand alone or be followed by the delimiter, so any leading or trailing blank
    // fails; the match is the untrimmed remainder.
    std::optional<std::string_view> match = MatchCommand(c.line, "HANDSHAKE", '*');
    ASSERT_EQ(match.has_value(), c.params.has_value()) << c.line;
    if (match) {
      EXPECT_EQ(*match, *c.params) << c.line;
    }
  }
  // With '\0' as delimiter the parameters follow the word directly.
  EXPECT_EQ(MatchCommand("GETx", "get", '\0'), std::optional<std::string_view>("x"));
}

TEST(LineReaderTest, ScanLineKeepsTheLengthLimit) {
  std::string full(kMaxLineLength, 'a');
  LineScan scan = ScanLine(full + "\n");
  EXPECT_EQ(scan.status, LineStatus::kLine);
  EXPECT_EQ(scan.line.size(), kMaxLineLength);
  EXPECT_EQ(scan.consumed, kMaxLineLength + 1);
  EXPECT_EQ(ScanLine(full).status, LineStatus::kIncomplete);  // the LF may still come
  // The CR counts against the limit before it is stripped: kMaxLineLength bytes plus CR LF are too
  // long.
  EXPECT_EQ(ScanLine(full + "\r\n").status, LineStatus::kTooLong);
  EXPECT_EQ(ScanLine(full + "a").status, LineStatus::kTooLong);
  EXPECT_EQ(ScanLine(std::string(kMaxLineLength - 1, 'a') + "\r\n").line.size(),
            kMaxLineLength - 1);
}

TEST(LineReaderTest, RemovesOnlyOneCrBeforeLf) {
  LineReader reader;
  reader.Append("a\rb\r\r\n\r\n\nrest");
  EXPECT_EQ(reader.Next().line, "a\rb\r");
  EXPECT_EQ(reader.Next().line, "");
  EXPECT_EQ(reader.Next().line, "");
  EXPECT_EQ(reader.Next().status, LineStatus::kIncomplete);
  // The four bytes "rest" stay buffered until their LF arrives.
  EXPECT_EQ(reader.Pending(), 4u);
  reader.Append("\n");
  EXPECT_EQ(reader.Next().line, "rest");
}

// Random streams rich in the protocol's special bytes, checked against the
// reference versions the fuzz harness uses; a fixed seed keeps failures repeatable.
TEST(CommandLinePropertiesTest, RandomStreamsAgreeWithReference) {
  std::mt19937 random(20240611);
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string alphabet = std::string("*\r\n \t\0\x01\xff.aEcHo", 15);
  for (int round = 0; round < 3000; ++round) {
    std::string data;
    data += static_cast<char>(random() & 0xff);
    data += static_cast<char>(random() & 0xff);
    // Rounds 0, 100, 200 and so on get streams long enough to pass the line limit.
    std::size_t length = random() % (round % 100 == 0 ? 40000 : 300);
    for (std::size_t i = 0; i < length; ++i) {
      // On average one byte in four is arbitrary; the rest come from the alphabet.
      data += random() % 4 == 0 ? static_cast<char>(random() & 0xff)
                                : alphabet[random() % alphabet.size()];
    }
    ASSERT_EQ(fuzz::CheckCommandLineProperties(data), "") << "round " << round;
  }
}

}  // namespace
}  // namespace tarnby
