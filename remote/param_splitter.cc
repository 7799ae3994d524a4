/*
 * Matches a command word at the front of a line and splits the rest into parameters, working on
 * raw bytes with no locale. MatchCommand runs first and returns the text after the word and its
 * delimiter. SplitParams then trims that text, cuts it at each delimiter and trims the pieces,
 * with IsBlank deciding what counts as a blank.
 */
#include "remote/param_splitter.h"

namespace tarnby {

namespace {

// Only 'A'..'Z' change; every other byte, including 128..255, is returned as is, so the comparison
// never depends on a locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTextCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Compared unsigned: bytes 128..255 are text, not blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> MatchCommand(std::string_view line, std::string_view command,
                                             char command_delimiter) {
  if (line.size() < command.size() || !SameTextCaseless(line.substr(0, command.size()), command)) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(command.size());
  // An empty rest means the line is the command alone. With a '\0' delimiter the rest is returned
  // whole, so "READCONFIGx" gives "x".
  if (rest.empty() || command_delimiter == '\0') return rest;
  // The delimiter is compared caselessly too, so a letter used as the delimiter matches in either
  // case.
  if (AsciiLower(rest.front()) != AsciiLower(command_delimiter)) return std::nullopt;
  return rest.substr(1);
}

std::vector<std::string> SplitParams(std::string_view text, char param_delimiter) {
  std::vector<std::string> params;
  // Trimming is skipped for a blank delimiter because its pieces cannot hold edge blanks. Example
  // with '*': "a* *b" is cut into "a", " ", "b". " " is not empty, so it is kept and trimmed to
  // "", giving a, "", b.
  const bool trim_pieces = param_delimiter != ' ';
  text = TrimBlanks(text);
  while (!text.empty()) {
    std::size_t cut = text.find(param_delimiter);
    std::string_view piece = text.substr(0, cut);
    if (!piece.empty()) params.emplace_back(trim_pieces ? TrimBlanks(piece) : piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return params;
}

}  // namespace tarnby
