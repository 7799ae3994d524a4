// Inflates a zlib stream (what the daemon writes as ".gz") for tests that check
// compressed backups.
#pragma once

#include <optional>
#include <string>

namespace tarnby::testing {

// The inflated bytes; nullopt unless data is exactly one complete zlib stream
// (a truncated stream or trailing bytes count as broken).
std::optional<std::string> InflateZlib(const std::string& data);

}  // namespace tarnby::testing
