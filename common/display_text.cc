/*
 * Formats byte counts and escapes control characters for terminal output.
 */
#include "common/display_text.h"

#include "common/error.h"

namespace tarnby {

std::string SizeText(std::optional<int64_t> size) {
  if (!size) return "-";
  if (*size < 1024) return std::to_string(*size) + " B";
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(*size);
  int unit = -1;
  // unit starts at -1, so 1536 is divided once to 1.5 KiB; past TiB the number keeps growing.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return Format("%.1f %s", value, units[unit]);
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127)
      out += Format("\\x%02x", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace tarnby
