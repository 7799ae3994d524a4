// Streaming compressors for backup files: zlib (RFC 1950, on one thread or many) and zstd.
// A Compressor belongs to the thread that made it; Write and Finish run there and the
// sink is only ever called from inside them. The byte counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/compression_error.h"

namespace tarnby {

enum class CompressionFormat { kZlib, kZstd };

struct CompressionSettings {
  CompressionFormat format = CompressionFormat::kZlib;
  int level = 0;    // 0: the format's default (zlib 9, zstd 3)
  int threads = 0;  // 0: one per core available to this process
};

inline constexpr int kMaxCompressionThreads = 64;

// "zlib" / "zstd".
const char* CompressionFormatName(CompressionFormat format);
// The format named by text ("zlib" or "zstd", ASCII case ignored); nullopt for anything else.
std::optional<CompressionFormat> ParseCompressionFormat(std::string_view text);
// ".gz" (a zlib stream, as the daemon has always named it) or ".zst".
const char* CompressedFileSuffix(CompressionFormat format);

// Throws CompressionError naming the allowed range when the level (zlib 1 to 9, zstd 1 to
// 19, 0 for the default) or the thread count (0 to kMaxCompressionThreads) is out of range.
void CheckCompressionSettings(const CompressionSettings& settings);
// The level and thread count settings stand for once 0 is resolved.
int EffectiveLevel(const CompressionSettings& settings);
int EffectiveThreads(const CompressionSettings& settings);

// Takes every byte it is given or throws; the compressor's caller sees the exception.
using CompressionSink = std::function<void(const char* data, size_t size)>;

// Compresses a byte stream written in pieces of any size into one complete stream of
// its format, handed to the sink in order.
class Compressor {
 public:
  virtual ~Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // May block while earlier data is compressed (memory stays bounded) and may call the
  // sink. After any exception the compressor is spent: later calls throw CompressionError.
  virtual void Write(const char* data, size_t size) = 0;
  // Ends the stream and hands the rest of it to the sink. Call once, after the last Write.
  // Destroying a compressor without Finish stops its threads and leaves the output
  // incomplete, which is what an abandoned compression wants.
  virtual void Finish() = 0;

  uint64_t bytes_in() const { return bytes_in_.load(std::memory_order_relaxed); }
  uint64_t bytes_out() const { return bytes_out_.load(std::memory_order_relaxed); }

 protected:
  Compressor() = default;
  void CountIn(size_t size) { bytes_in_.fetch_add(size, std::memory_order_relaxed); }
  void CountOut(size_t size) { bytes_out_.fetch_add(size, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> bytes_in_{0};
  std::atomic<uint64_t> bytes_out_{0};
};

// Checks the settings (CheckCompressionSettings) and makes the compressor: zlib with one
// thread compresses on the caller's thread; more threads deflate blocks in parallel into
// the same format; zstd uses libzstd's own workers. Helper threads run at a lower
// scheduling priority than the caller.
std::unique_ptr<Compressor> MakeCompressor(const CompressionSettings& settings,
                                           CompressionSink sink);

}  // namespace tarnby
