#include "remote/line_reader.h"

#include <algorithm>

namespace tarnby {

LineScan ScanLine(std::string_view data, std::size_t searchFrom, std::size_t maxLength) {
  // An LF beyond maxLength could not end an acceptable line, so never look further.
  std::string_view window = data.substr(0, std::min(data.size(), maxLength + 1));
  std::size_t lf = window.find('\n', std::min(searchFrom, window.size()));
  if (lf == std::string_view::npos) {
    return {data.size() > maxLength ? LineStatus::lsTooLong : LineStatus::lsIncomplete, {}, 0};
  }
  std::string_view line = data.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {LineStatus::lsLine, line, lf + 1};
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
  if (scan.Status == LineStatus::lsLine) {
    start_ += scan.Consumed;
    scanned_ = 0;
  } else {
    scanned_ = pending.size();
  }
  return scan;
}

}  // namespace tarnby
