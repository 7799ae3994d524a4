// Recognises a command word at the start of a line and splits the rest into
// parameters, by the rules of the remote protocol. Pure functions over bytes
// (8-bit clean, no locale); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnby {

// Blanks in the protocol's sense: the space and every control character (bytes 0..32).
bool IsBlank(char c);
std::string_view TrimBlanks(std::string_view text);

// The parameter text when line is `command` alone (empty text) or `command`
// followed by command_delimiter (the text after it); letter case is ignored.
// A command_delimiter of '\0' lets the parameter text follow the word directly.
// nullopt when the line is not this command.
std::optional<std::string_view> MatchCommand(std::string_view line, std::string_view command,
                                             char command_delimiter);

// Trims the text, cuts it at every param_delimiter, drops pieces of length 0 and
// trims the others: "a**b" gives a, b; "a* *b" gives a, "", b. With a blank as
// delimiter the pieces are not trimmed.
std::vector<std::string> SplitParams(std::string_view text, char param_delimiter);

}  // namespace tarnby
