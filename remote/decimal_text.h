// Reading numbers the way the remote service's texts (protocol
// fields, PID file, settings, command line) are read. Pure functions; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnby {

// Leading spaces, an optional sign, then digits up to the end of the text, within
// 32 bits; nullopt for anything else (a trailing line end included).
inline std::optional<int32_t> ParseDecimal(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && text[begin] == ' ') ++begin;
  bool negative = false;
  if (begin < text.size() && (text[begin] == '+' || text[begin] == '-'))
    negative = text[begin++] == '-';
  const char* first = text.data() + begin;
  const char* last = text.data() + text.size();
  uint64_t magnitude = 0;  // unsigned: from_chars then takes no sign of its own
  auto [end, error] = std::from_chars(first, last, magnitude);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  if (magnitude > (negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                       : static_cast<int64_t>(magnitude));
}

inline int32_t DecimalOr(std::string_view text, int32_t fallback) {
  return ParseDecimal(text).value_or(fallback);
}

}  // namespace tarnby
