// Compression of finished backup files into zlib streams (RFC 1950, level 9) named ".gz".
// Runs on the backup thread; everything here belongs to the call that made it, so
// separate threads may compress separate files at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backup/compression_error.h"

namespace tarnby {

// Backup files are one zlib stream at the highest level, read 4096 bytes at a time.
inline constexpr int kBackupCompressionLevel = 9;
inline constexpr size_t kBackupReadSize = 4096;

// Bytes read from a backup file and bytes of the stream written for it.
struct CompressionSizes {
  uint64_t original = 0;
  uint64_t compressed = 0;
};

// Compresses source into target (a zlib stream at kBackupCompressionLevel, made by
// the single-thread Compressor of compressor.h), reading kBackupReadSize bytes at a
// time. The data goes to a temporary file beside target which is synced and then
// renamed over target, so target is either the complete new stream or left as it was.
// The temporary file is hidden (".<target name>.tarnby.<pid>.<random>.tmp"); one that
// a crashed compression left behind is removed by the next compression to target.
CompressionSizes CompressFileTo(const std::string& source, const std::string& target);

// The ".gz" name of a backup file: its extension replaced, or ".gz" appended.
std::string CompressedFileName(const std::string& file);

// Replaces file by its compressed copy CompressedFileName(file) and returns the sizes.
// Never raises: every failure goes to report_error as one message, and file then
// stays where it was (std::nullopt; the compressed copy may exist all the same when
// only the removal of file failed). With written_since set, a file last modified
// before that time (less two seconds of slack) was not written by this backup and is
// left alone (reported as well, both times shown as local "yyyy-mm-dd hh:mm:ss").
std::optional<CompressionSizes> CompressBackupFile(
    const std::string& file, const std::function<void(const std::string&)>& report_error,
    std::optional<std::chrono::system_clock::time_point> written_since = std::nullopt);

}  // namespace tarnby
