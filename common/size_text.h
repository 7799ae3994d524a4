// A file size as people read it in the status and history tables of tarnby and
// tarnbyctl, so that both show the same figure for the same file. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnby {

// "-" when unknown, "<n> B" below 1 KiB, otherwise one decimal and the largest of
// KiB, MiB, GiB and TiB that keeps the number at 1 or more ("1.5 KiB").
std::string SizeText(std::optional<int64_t> size);

}  // namespace tarnby
