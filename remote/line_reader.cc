#include "remote/line_reader.h"

#include <algorithm>

namespace tarnby {

LineScan ScanLine(std::string_view data, std::size_t search_from, std::size_t max_length) {
  // An LF beyond max_length could not end an acceptable line, so never look further.
  std::string_view window = data.substr(0, std::min(data.size(), max_length + 1));
  std::size_t lf = window.find('\n', std::min(search_from, window.size()));
  if (lf == std::string_view::npos) {
    return {data.size() > max_length ? LineStatus::kTooLong : LineStatus::kIncomplete, {}, 0};
  }
  std::string_view line = data.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {LineStatus::kLine, line, lf + 1};
}

void LineReader::Append(std::string_view bytes) {
  // Drop the lines already handed out before growing, so a long pipelined burst
  // costs one move per chunk instead of one per line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

LineScan LineReader::Next() {
  std::string_view pending = std::string_view(buffer_).substr(start_);
  LineScan scan = ScanLine(pending, scanned_, max_length_);
  if (scan.status == LineStatus::kLine) {
    start_ += scan.consumed;
    scanned_ = 0;
  } else {
    scanned_ = pending.size();
  }
  return scan;
}

}  // namespace tarnby
