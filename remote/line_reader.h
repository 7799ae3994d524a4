// Cuts LF-terminated command lines out of the bytes a connection receives.
// No I/O here, so the socket code, the tests and the fuzz harness share it.
// ScanLine is safe from any thread; a LineReader belongs to one connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnby {

// Longest line accepted before its LF, a CR before the LF counted.
inline constexpr std::size_t kMaxLineLength = 16384;

enum class LineStatus { kLine, kIncomplete, kTooLong };

struct LineScan {
  LineStatus status = LineStatus::kIncomplete;
  std::string_view line;     // kLine: without the LF and without one CR right before it
  std::size_t consumed = 0;  // kLine: bytes the line took from the front, LF included
};

// Looks for the first line at the front of data. The caller promises that
// data[0, search_from) holds no LF, which keeps repeated scans linear.
LineScan ScanLine(std::string_view data, std::size_t search_from = 0,
                  std::size_t max_length = kMaxLineLength);

// Received bytes waiting to become lines. Memory stays bounded by max_length plus
// one appended chunk, since a caller stops at kTooLong.
class LineReader {
 public:
  explicit LineReader(std::size_t max_length = kMaxLineLength) : max_length_(max_length) {}

  void Append(std::string_view bytes);
  // The next complete line (a view valid until the next Append), kIncomplete when
  // more bytes are needed, kTooLong when the line cannot end within the limit.
  LineScan Next();
  // Bytes received but not yet handed out as a line.
  std::size_t Pending() const { return buffer_.size() - start_; }

 private:
  std::size_t max_length_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
};

}  // namespace tarnby
