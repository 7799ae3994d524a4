/*
 * Turns a compression format plus the user's level and thread settings into a working compressor.
 * LevelRangeOf gives each format's inclusive level bounds and default. CheckCompressionSettings
 * refuses anything outside those bounds or outside 0 to kMaxCompressionThreads threads.
 * EffectiveLevel and EffectiveThreads then resolve a 0 setting, and MakeCompressor runs the check
 * and both resolvers before it chooses zstd, single-thread zlib or parallel zlib. Names and
 * suffixes come from two-way choices in which every value other than kZstd counts as zlib.
 */
#include "backup/compressor.h"

#include <sched.h>

#include <thread>

#include "backup/parallel_deflate.h"
#include "backup/zlib_compressor.h"
#include "backup/zstd_compressor.h"

namespace tarnby {
namespace {

// The inclusive bounds of valid levels, and the level that a setting of 0 resolves to.
struct LevelRange {
  int low;
  int high;
  int default_level;
};

LevelRange LevelRangeOf(CompressionFormat format) {
  switch (format) {
    case CompressionFormat::kZlib:
      return {1, 9, 9};
    case CompressionFormat::kZstd:
      // 20 and above need far more memory than a backup job should take.
      return {1, 19, 3};
  }
  // Each enumerator returns inside the switch, so this line runs only when format holds some other
  // value, for example a cast integer. It then falls back to zlib's range.
  return {1, 9, 9};
}

int CoresAvailable() {
  // The affinity mask, not the machine's core count: a daemon confined to some cores
  // gains nothing from more threads.
  cpu_set_t set;
  // sched_getaffinity returns 0 on success. On failure hardware_concurrency is used instead, and
  // it may return 0; EffectiveThreads raises that to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Folds only the ASCII letters A to Z, whatever the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

const char* CompressionFormatName(CompressionFormat format) {
  return format == CompressionFormat::kZstd ? "zstd" : "zlib";
}

// Matches against CompressionFormatName, so the accepted spellings are exactly the printed names.
// "ZStd" matches kZstd; "zlib " fails at the size check in EqualIgnoringCase.
std::optional<CompressionFormat> ParseCompressionFormat(std::string_view text) {
  for (CompressionFormat format : {CompressionFormat::kZlib, CompressionFormat::kZstd})
    if (EqualIgnoringCase(text, CompressionFormatName(format))) return format;
  return std::nullopt;
}

const char* CompressedFileSuffix(CompressionFormat format) {
  return format == CompressionFormat::kZstd ? ".zst" : ".gz";
}

void CheckCompressionSettings(const CompressionSettings& settings) {
  const LevelRange range = LevelRangeOf(settings.format);
  // A level of 0 is exempt because it stands for the default. For example, zstd at level 20
  // exceeds range.high 19 and throws, and the message names 1 to 19 and default 3.
  if (settings.level != 0 && (settings.level < range.low || settings.level > range.high))
    throw CompressionError(
        Format("Compression level %d is not valid for %s: the allowed range "
               "is %d to %d (0 for the default, %d)",
               settings.level, CompressionFormatName(settings.format), range.low, range.high,
               range.default_level));
  if (settings.threads < 0 || settings.threads > kMaxCompressionThreads)
    throw CompressionError(
        Format("Compression thread count %d is not valid: the allowed range "
               "is 0 (one per core) to %d",
               settings.threads, kMaxCompressionThreads));
}

int EffectiveLevel(const CompressionSettings& settings) {
  return settings.level != 0 ? settings.level : LevelRangeOf(settings.format).default_level;
}

int EffectiveThreads(const CompressionSettings& settings) {
  if (settings.threads != 0) return settings.threads;
  const int cores = CoresAvailable();
  // Clamps to 1..kMaxCompressionThreads: 0 cores gives 1, 128 gives 64 and 8 gives 8.
  return cores < 1 ? 1 : cores > kMaxCompressionThreads ? kMaxCompressionThreads : cores;
}

std::unique_ptr<Compressor> MakeCompressor(const CompressionSettings& settings,
                                           CompressionSink sink) {
  CheckCompressionSettings(settings);
  const int level = EffectiveLevel(settings);
  const int threads = EffectiveThreads(settings);
  if (settings.format == CompressionFormat::kZstd)
    return MakeZstdCompressor(level, threads, std::move(sink));
  // zstd receives the thread count even when it is 1. Only zlib switches between the caller's
  // thread and the parallel deflater.
  if (threads == 1) return MakeZlibCompressor(level, std::move(sink));
  return MakeParallelZlibCompressor(level, threads, std::move(sink));
}

}  // namespace tarnby
