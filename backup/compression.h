// Compression of finished backup files into zlib streams (RFC 1950, level 9) named ".gz".
// Runs on the backup thread; every object here belongs to the call that made it, so
// separate threads may compress separate files at the same time.
#pragma once

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backup/compression_error.h"

namespace tarnby {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position. Failures raise; Write writes everything or raises.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
};

// An open file descriptor, owned and closed by this object. Errors carry the
// system's "System Error.  Code: %d.\n%s" text.
class TFileStream : public TStream {
 public:
  explicit TFileStream(int fd) : fd_(fd) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  TFileStream(TFileStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFileStream& operator=(TFileStream&& other) noexcept;

  // Reads until count bytes or end of file: fewer than count bytes means end of file.
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void Sync();   // fsync
  void Close();  // reports a failed close, unlike the destructor
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class TDeflateLevel { dlNone, dlFastest, dlDefault, dlMaximum };

// A write-only stream that deflates what it is given into destination (not owned).
// Output reaches destination in whole 65536-byte blocks; Finish() writes the rest.
// Read fails; Seek only tells the number of bytes written so far.
class TCompressionStream : public TStream {
 public:
  static constexpr size_t kBufferSize = 65536;

  TCompressionStream(TDeflateLevel level, TStream& destination);
  // Releases zlib. A stream destroyed without Finish() leaves an incomplete output,
  // which is what a failed compression wants: its output is discarded anyway.
  ~TCompressionStream() override;
  TCompressionStream(const TCompressionStream&) = delete;
  TCompressionStream& operator=(const TCompressionStream&) = delete;

  size_t Read(void* buffer, size_t count) override;  // CompressionError
  size_t Write(const void* buffer, size_t count) override;
  // Offset 0 from soCurrent gives the uncompressed byte count; anything else raises.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Ends the zlib stream and writes what is still buffered. Call once, last.
  void Finish();

  // Called after each full 65536-byte block is written; optional.
  std::function<void()> OnProgress;

 private:
  void RestoreDestinationPosition();
  void FlushBuffer(size_t count);

  TStream& destination_;
  int64_t destination_position_;
  z_stream zstream_{};
  bool finished_ = false;
  std::array<Bytef, kBufferSize> buffer_;
};

// Compresses source into target (a zlib stream at level 9), reading 4096 bytes at a
// time. The data goes to a temporary file beside target which is synced and then
// renamed over target, so target is either the complete new stream or left as it was.
// The temporary file is hidden (".<target name>.tarnby.<pid>.<random>.tmp"); one that
// a crashed compression left behind is removed by the next compression to target.
void CompressFileTo(const std::string& source, const std::string& target);

// The ".gz" name of a backup file: its extension replaced, or ".gz" appended.
std::string CompressedFileName(const std::string& file);

// Replaces file by its compressed copy CompressedFileName(file). Never raises: every
// failure goes to report_error as one message, and file then stays where it was.
// With written_since set, a file last modified before that time (less two seconds of
// slack) was not written by this backup and is left alone (reported as well, both
// times shown as local "yyyy-mm-dd hh:mm:ss").
void CompressBackupFile(
    const std::string& file, const std::function<void(const std::string&)>& report_error,
    std::optional<std::chrono::system_clock::time_point> written_since = std::nullopt);

}  // namespace tarnby
