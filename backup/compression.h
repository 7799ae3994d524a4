// Compression of backup files into a file beside them: ".gz" (a zlib stream, RFC 1950)
// or ".zst", either from a finished file or from bytes handed over as they arrive.
// Everything here belongs to the call or object that made it, so separate threads may
// compress separate files at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backup/compression_error.h"
#include "backup/compressor.h"

namespace tarnby {

class OutputFile;

// Backup files are one zlib stream at the highest level, read 4096 bytes at a time.
inline constexpr int kBackupCompressionLevel = 9;
inline constexpr size_t kBackupReadSize = 4096;
// What a backup got before its format, level and threads could be chosen.
inline constexpr CompressionSettings kClassicCompression{CompressionFormat::kZlib,
                                                         kBackupCompressionLevel, 1};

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
// The same with the compressor the settings make (MakeCompressor).
CompressionSizes CompressFileTo(const std::string& source, const std::string& target,
                                const CompressionSettings& settings);

// The ".gz" name of a backup file: its extension replaced, or ".gz" appended.
std::string CompressedFileName(const std::string& file);
// The same with the format's suffix (CompressedFileSuffix).
std::string CompressedFileName(const std::string& file, CompressionFormat format);

// "An error occurred when compressing "file" to "target": "reason"", the one message
// of every failed compression of a backup file.
std::string CompressionFailureMessage(const std::string& file, const std::string& target,
                                      const std::string& reason);

// A compressed file written piece by piece: the stream goes to a hidden temporary file
// beside target (named and cleaned up as CompressFileTo's), renamed over target by
// Commit. Destroyed without Commit, it removes the temporary file and leaves target as it
// was. Belongs to the thread that made it; the counters may be read from any thread.
class CompressedFileWriter {
 public:
  // Removes what crashed writers of target left, creates the temporary file and the
  // compressor. Throws CompressionError for refused settings, FileCreateError.
  CompressedFileWriter(const std::string& target, const CompressionSettings& settings);
  ~CompressedFileWriter();
  CompressedFileWriter(const CompressedFileWriter&) = delete;
  CompressedFileWriter& operator=(const CompressedFileWriter&) = delete;

  void Write(const char* data, size_t size);
  // Ends the stream, syncs it and renames it over target. Once, after the last Write.
  CompressionSizes Commit();

  uint64_t bytes_in() const;
  uint64_t bytes_out() const;

 private:
  std::unique_ptr<OutputFile> output_;
  std::unique_ptr<Compressor> compressor_;  // writes into output_: goes first
};

// Replaces file by its compressed copy CompressedFileName(file) and returns the sizes.
// Never raises: every failure goes to report_error as one message, and file then
// stays where it was (std::nullopt; the compressed copy may exist all the same when
// only the removal of file failed). With written_since set, a file last modified
// before that time (less two seconds of slack) was not written by this backup and is
// left alone (reported as well, both times shown as local "yyyy-mm-dd hh:mm:ss").
// settings choose the compressor; the compressed name takes the format's suffix.
std::optional<CompressionSizes> CompressBackupFile(
    const std::string& file, const std::function<void(const std::string&)>& report_error,
    std::optional<std::chrono::system_clock::time_point> written_since = std::nullopt,
    const CompressionSettings& settings = kClassicCompression);

}  // namespace tarnby
