/*
 * Reads a backup file as the plain bytes it holds. The constructor opens the file, peeks up to
 * four bytes and picks a decoder from the name's suffix or those bytes; a plain file gets none.
 * ReadFile hands out the peeked bytes first, then bytes from the descriptor, counting what came
 * from disk. For a compressed file, Read feeds pending_, which Refill grows in 64 KiB chunks, to
 * the decoder until the caller's buffer is full or the file is used up. It raises CompressionError
 * when the file ends inside a stream.
 */
#include "backup/backup_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "backup/compression_error.h"
#include "common/error.h"

namespace tarnby {
namespace {

constexpr size_t kFileChunk = 64 * 1024;

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t length = strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

enum class FileFormat { kPlain, kZlib, kZstd };

// The suffix is checked before the bytes, so a ".gz" file is always inflated, and a file too short
// for a signature reads as plain.
FileFormat FormatOf(const std::string& path, const std::string& head) {
  if (EndsWith(path, ".gz")) return FileFormat::kZlib;
  if (EndsWith(path, ".zst")) return FileFormat::kZstd;
  if (head.size() >= 2 && head.compare(0, 2, "\x1f\x8b") == 0) return FileFormat::kZlib;
  if (head.size() >= 4 && head.compare(0, 4, "\x28\xb5\x2f\xfd") == 0) return FileFormat::kZstd;
  return FileFormat::kPlain;
}

}  // namespace

// Turns the file's bytes into the plain backup.
class BackupReader::Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from in (advanced past what was used) into out; returns the bytes
  // made, 0 when nothing can be made without more input.
  virtual size_t Decode(std::string_view& in, char* out, size_t size) = 0;
  // Inside a stream that has not reached its end.
  virtual bool MidStream() const = 0;
};

namespace {

[[noreturn]] void RaiseDamaged(const std::string& path, const char* why) {
  throw CompressionError(
      Format("The compressed backup \"%s\" is damaged: %s", path.c_str(), why));
}

// zlib or gzip (told apart by the header); streams one after another are read as
// one backup, as a concatenation of gzip members is.
class InflateDecoder : public BackupReader::Decoder {
 public:
  explicit InflateDecoder(const std::string& path) : path_(path) {
    memset(&stream_, 0, sizeof stream_);
    // 15 is the largest window; adding 32 lets zlib detect a zlib or gzip header by itself, so a
    // ".gz" name may hold either.
    if (inflateInit2(&stream_, 15 + 32) != Z_OK)
      throw CompressionError("The zlib decompressor could not be started");
  }
  ~InflateDecoder() override { inflateEnd(&stream_); }

  size_t Decode(std::string_view& in, char* out, size_t size) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0) {
      const uInt in_before = stream_.avail_in, out_before = stream_.avail_out;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      // One stream ended. The reset readies a following stream or gzip member, and mid_stream_
      // goes false, so input that ends exactly here is a whole backup.
      if (result == Z_STREAM_END) {
        mid_stream_ = false;
        inflateReset(&stream_);
        if (stream_.avail_in == 0) break;
        continue;
      }
      if (result == Z_BUF_ERROR) break;  // no progress possible without more input
      if (result != Z_OK) RaiseDamaged(path_, stream_.msg ? stream_.msg : "invalid data");
      mid_stream_ = true;
      // Neither input used nor output made: stop rather than loop, and let Read supply more input.
      if (stream_.avail_in == in_before && stream_.avail_out == out_before) break;
    }
    in.remove_prefix(in.size() - stream_.avail_in);
    return size - stream_.avail_out;
  }
  bool MidStream() const override { return mid_stream_; }

 private:
  std::string path_;
  z_stream stream_;
  bool mid_stream_ = false;
};

class ZstdDecoder : public BackupReader::Decoder {
 public:
  explicit ZstdDecoder(const std::string& path) : path_(path), stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) throw CompressionError("The zstd decompressor could not be started");
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  size_t Decode(std::string_view& in, char* out, size_t size) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, size, 0};
    while (output.pos < output.size) {
      const size_t in_before = input.pos, out_before = output.pos;
      const size_t result = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(result)) RaiseDamaged(path_, ZSTD_getErrorName(result));
      // No progress means the input is used up or too short; Read answers by refilling or
      // stopping.
      if (input.pos == in_before && output.pos == out_before) break;
      // 0: a frame is complete and everything of it handed out.
      mid_stream_ = result != 0;
    }
    in.remove_prefix(input.pos);
    return output.pos;
  }
  bool MidStream() const override { return mid_stream_; }

 private:
  std::string path_;
  ZSTD_DStream* stream_;
  bool mid_stream_ = false;
};

}  // namespace

BackupReader::BackupReader(const std::string& path)
    : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!fd_.is_open()) RaiseFileOpenError(path, errno);
  struct stat info;
  if (fstat(fd_.get(), &info) == 0) file_size_ = static_cast<uint64_t>(info.st_size);
  // Up to four bytes, enough for either signature. The resize keeps only what was actually read,
  // which is fewer for a short file.
  peeked_.resize(4);
  peeked_.resize(ReadFully(fd_.get(), peeked_.data(), peeked_.size()));
  // Peeked bytes count as read from disk now, although ReadFile hands them on later.
  file_bytes_read_ = peeked_.size();
  switch (FormatOf(path, peeked_)) {
    case FileFormat::kZlib:
      decoder_ = std::make_unique<InflateDecoder>(path);
      break;
    case FileFormat::kZstd:
      decoder_ = std::make_unique<ZstdDecoder>(path);
      break;
    case FileFormat::kPlain:
      break;
  }
}

BackupReader::~BackupReader() = default;

size_t BackupReader::ReadFile(char* buffer, size_t size) {
  size_t filled = 0;
  // The peek already took these bytes off the descriptor, so they must come first to keep the file
  // in order.
  if (!peeked_.empty()) {
    filled = std::min(size, peeked_.size());
    memcpy(buffer, peeked_.data(), filled);
    peeked_.erase(0, filled);
  }
  if (filled < size) {
    const size_t got = ReadFully(fd_.get(), buffer + filled, size - filled);
    file_bytes_read_ += got;
    filled += got;
  }
  return filled;
}

size_t BackupReader::Read(char* buffer, size_t size) {
  if (!decoder_) return ReadFile(buffer, size);
  size_t made = 0;
  while (made < size) {
    if (pending_.empty() && !at_end_) Refill();
    std::string_view in(pending_);
    const size_t got = decoder_->Decode(in, buffer + made, size - made);
    const size_t used = pending_.size() - in.size();
    pending_.erase(0, used);
    made += got;
    // The decoder could use none of pending_, for instance a header split across chunks, so more
    // of the file is appended and tried again.
    if (got == 0 && used == 0) {
      // Nothing more comes out of what is pending: more of the file is needed.
      if (at_end_) break;
      Refill();
    }
  }
  // Only a call that makes nothing raises this. The bytes before the cut are returned first, and
  // the next Read throws instead of ending as if the backup were complete.
  if (made == 0 && at_end_ && decoder_->MidStream())
    throw CompressionError(
        Format("The compressed backup \"%s\" ends in the middle of its stream", path_.c_str()));
  return made;
}

void BackupReader::Refill() {
  std::string more(kFileChunk, '\0');
  // Goes through ReadFile so the peeked bytes are decoded first; an empty read is the only sign of
  // the end.
  more.resize(ReadFile(more.data(), more.size()));
  if (more.empty()) at_end_ = true;
  pending_ += more;
}

}  // namespace tarnby
