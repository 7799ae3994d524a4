/*
 * Checks the line reader and command-line parsing against simple reference versions, using fuzzer
 * input. The first two bytes choose the line length limit and a seed for cutting the stream into
 * chunks; the rest is the stream. LineReader, fed chunk by chunk, must return the same lines as
 * ReferenceLines. Each line must then split and match commands as the reference functions do. An
 * empty string means success; otherwise the result describes the first difference found.
 */
#include "remote/fuzz/command_line_checks.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "remote/line_reader.h"
#include "remote/param_splitter.h"

namespace tarnby::fuzz {

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool too_long = false;
};

// What a connection must see: every LF-ended line in turn, one CR before the LF
// removed, until a line (or an unended tail) longer than the limit.
Lines ReferenceLines(std::string_view stream, std::size_t limit) {
  Lines result;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = stream.find('\n', pos);
    std::size_t length = (lf == std::string_view::npos ? stream.size() : lf) - pos;
    // The limit is checked before the CR is removed. With limit 3, "ab\r" (length 3) passes as
    // "ab", while "abc\r" is too long.
    if (length > limit) {
      result.too_long = true;
      return result;
    }
    // An unended tail within the limit is neither a line nor too long.
    if (lf == std::string_view::npos) return result;
    std::string line(stream.substr(pos, length));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.lines.push_back(line);
    pos = lf + 1;
  }
}

// Every byte below 33 counts as blank, control characters included; the unsigned cast keeps bytes
// from 128 up non-blank.
bool ReferenceBlank(char c) { return static_cast<unsigned char>(c) < 33; }

std::string ReferenceTrim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && ReferenceBlank(text[begin])) ++begin;
  while (end > begin && ReferenceBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> ReferenceSplit(std::string_view text) {
  std::string trimmed = ReferenceTrim(text);
  // Empty pieces are dropped before each piece is trimmed, so a piece of blanks alone stays as an
  // empty parameter: " a * *b " gives "a", "", "b".
  std::vector<std::string> pieces(1);
  for (char c : trimmed) {
    if (c == '*') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  std::vector<std::string> params;
  for (const std::string& piece : pieces) {
    if (!piece.empty()) params.push_back(ReferenceTrim(piece));
  }
  return params;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<std::string> ReferenceMatchEcho(std::string_view line) {
  std::string lower = Lower(line);
  if (lower == "echo") return std::string();
  // The name matches in any case, but the rest keeps its case; "echo x" without the delimiter
  // matches nothing.
  if (lower.rfind("echo*", 0) == 0) return std::string(line.substr(5));
  return std::nullopt;
}

// Cuts the stream the way a network might: chunk sizes from a small generator.
std::vector<std::string_view> Chunks(std::string_view stream, uint8_t seed) {
  std::vector<std::string_view> chunks;
  uint32_t state = seed * 2654435761u + 1;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    // Seeds divisible by 3 give chunks of 1 to 7 bytes and others 1 to 300, so both byte-by-byte
    // and bulk arrival are tried.
    std::size_t size = 1 + (state >> 16) % (seed % 3 == 0 ? 7 : 300);
    size = std::min(size, stream.size());
    chunks.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return chunks;
}

Lines ReaderLines(std::string_view stream, std::size_t limit, uint8_t seed, std::string& failure) {
  Lines result;
  LineReader reader(limit);
  for (std::string_view chunk : Chunks(stream, seed)) {
    reader.Append(chunk);
    if (reader.Pending() > limit + chunk.size())
      failure = "reader holds more than limit + one chunk";
    for (;;) {
      LineScan scan = reader.Next();
      if (scan.status == LineStatus::kTooLong) {
        result.too_long = true;
        return result;
      }
      if (scan.status == LineStatus::kIncomplete) break;
      result.lines.emplace_back(scan.line);
    }
  }
  return result;
}

std::string CheckLine(std::string_view line) {
  std::vector<std::string> params = SplitParams(line, '*');
  if (params != ReferenceSplit(line)) return "SplitParams differs from the reference";
  for (const std::string& param : params) {
    if (param.find('*') != std::string::npos) return "a parameter holds the delimiter";
    if (!param.empty() && (IsBlank(param.front()) || IsBlank(param.back()))) {
      return "a parameter keeps a blank at an end";
    }
  }
  for (const std::string& piece : SplitParams(line, ' ')) {
    if (piece.empty() || piece.find(' ') != std::string::npos)
      return "blank split gave a bad piece";
  }
  std::optional<std::string_view> match = MatchCommand(line, "Echo", '*');
  std::optional<std::string> expected = ReferenceMatchEcho(line);
  if (match.has_value() != expected.has_value() || (match && std::string(*match) != *expected)) {
    return "MatchCommand differs from the reference";
  }
  // With a zero delimiter, MatchCommand must act as a plain case-insensitive prefix match and
  // return everything after four characters.
  std::optional<std::string_view> direct = MatchCommand(line, "eCHo", '\0');
  bool prefixed = Lower(line.substr(0, 4)) == "echo";
  if (direct.has_value() != prefixed || (direct && *direct != line.substr(4))) {
    return "MatchCommand without delimiter is not a prefix match";
  }
  return "";
}

}  // namespace

std::string CheckCommandLineProperties(std::string_view data) {
  if (data.size() < 2) return "";
  uint8_t limit_byte = static_cast<uint8_t>(data[0]);
  uint8_t seed = static_cast<uint8_t>(data[1]);
  // A limit byte divisible by 4 tests the real maximum; other bytes give limits from 1 to 61, for
  // example byte 5 gives 6.
  std::size_t limit = limit_byte % 4 == 0 ? kMaxLineLength : 1 + limit_byte % 61;
  std::string_view stream = data.substr(2);

  Lines expected = ReferenceLines(stream, limit);
  std::string failure;
  Lines actual = ReaderLines(stream, limit, seed, failure);
  // A failure recorded while reading is reported before the lines are compared.
  if (!failure.empty()) return failure;
  if (actual.lines != expected.lines) return "LineReader lines differ from the reference";
  if (actual.too_long != expected.too_long) return "LineReader disagrees about an over-long line";
  for (const std::string& line : actual.lines) {
    if (line.find('\n') != std::string::npos || line.size() > limit)
      return "line breaks the limits";
    std::string line_failure = CheckLine(line);
    if (!line_failure.empty()) return line_failure;
  }
  return "";
}

}  // namespace tarnby::fuzz
