// Texts for people reading a terminal, shared by the tables and messages of tarnby
// and tarnbyctl, so that both show the same figure for the same file. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnby {

// "-" when unknown, "<n> B" below 1 KiB, otherwise one decimal and the largest of
// KiB, MiB, GiB and TiB that keeps the number at 1 or more ("1.5 KiB").
std::string SizeText(std::optional<int64_t> size);

// text with its control characters as "\x1b" and the like: they would act on the
// reader's terminal.
std::string Printable(const std::string& text);

}  // namespace tarnby
