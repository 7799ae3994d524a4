/*
 * Compresses a backup file into a file beside it. CompressedFileWriter pairs an OutputFile, a
 * temporary file committed over the target, with a Compressor from MakeCompressor whose sink
 * writes to that file's descriptor. CompressFileTo streams a source through such a writer in
 * kBackupReadSize chunks. CompressBackupFile wraps it with the name check, the modification-time
 * check against written_since and the removal of the source, and turns any exception into a single
 * report.
 */
#include "backup/compression.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include "backup/backup_naming.h"
#include "backup/file_descriptor.h"
#include "backup/output_file.h"
#include "common/local_time.h"

namespace tarnby {
namespace {

// A file's modification time may trail the clock by a timer tick (coarse kernel
// timestamps) or by up to two seconds on some file systems.
constexpr std::chrono::seconds kModificationSlack{2};

}  // namespace

CompressedFileWriter::CompressedFileWriter(const std::string& target,
                                           const CompressionSettings& settings) {
  // Settings are checked before the output file exists, so refused settings create no temporary
  // file.
  CheckCompressionSettings(settings);
  output_ = std::make_unique<OutputFile>(target);
  // The sink captures a raw pointer, which stays valid only as long as output_ outlives
  // compressor_.
  OutputFile* output = output_.get();
  compressor_ = MakeCompressor(
      settings, [output](const char* data, size_t size) { WriteFully(output->fd(), data, size); });
}

CompressedFileWriter::~CompressedFileWriter() = default;

void CompressedFileWriter::Write(const char* data, size_t size) { compressor_->Write(data, size); }

CompressionSizes CompressedFileWriter::Commit() {
  // Finish pushes the last compressed bytes through the sink into the temporary file. Committing
  // before it would rename an incomplete stream, and the sizes read afterwards include the
  // stream's end.
  compressor_->Finish();
  output_->Commit();
  return {compressor_->bytes_in(), compressor_->bytes_out()};
}

uint64_t CompressedFileWriter::bytes_in() const { return compressor_->bytes_in(); }
uint64_t CompressedFileWriter::bytes_out() const { return compressor_->bytes_out(); }

CompressionSizes CompressFileTo(const std::string& source, const std::string& target) {
  return CompressFileTo(source, target, kClassicCompression);
}

CompressionSizes CompressFileTo(const std::string& source, const std::string& target,
                                const CompressionSettings& settings) {
  // O_CLOEXEC keeps the descriptor out of child processes. errno is read right after a failed
  // open, before anything can change it.
  const FileDescriptor input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.is_open()) RaiseFileOpenError(source, errno);
  // The writer is created only after the source opened, so a missing source leaves no temporary
  // file behind.
  CompressedFileWriter output(target, settings);
  std::array<char, kBackupReadSize> buffer;
  // A short read means end of file: ReadFully raises on errors and keeps reading
  // after partial reads.
  for (;;) {
    const size_t count = ReadFully(input.get(), buffer.data(), buffer.size());
    if (count > 0) output.Write(buffer.data(), count);
    // For a 4096-byte file, the first read returns 4096 and is written, and the second returns 0
    // and ends the loop. An exception from ReadFully skips Commit, so the writer's destructor
    // removes the temporary file.
    if (count < buffer.size()) break;
  }
  return output.Commit();
}

std::string CompressedFileName(const std::string& file) { return ChangeFileExtension(file, ".gz"); }

std::string CompressedFileName(const std::string& file, CompressionFormat format) {
  return ChangeFileExtension(file, CompressedFileSuffix(format));
}

std::string CompressionFailureMessage(const std::string& file, const std::string& target,
                                      const std::string& reason) {
  return Format("An error occurred when compressing \"%s\" to \"%s\": \"%s\"", file.c_str(),
                target.c_str(), reason.c_str());
}

std::optional<CompressionSizes> CompressBackupFile(
    const std::string& file, const std::function<void(const std::string&)>& report_error,
    std::optional<std::chrono::system_clock::time_point> written_since,
    const CompressionSettings& settings) {
  // report_error may be empty, in which case failures are dropped silently.
  auto report = [&](const std::string& message) {
    if (report_error) report_error(message);
  };
  const std::string target = CompressedFileName(file, settings.format);
  try {
    // A backup already named "main.gz" would have its compressed copy replace it.
    if (target == file)
      throw CompressionError(
          Format("Backup file name equals compression file name: \"%s\"", file.c_str()));
    struct stat st;
    // When stat fails the open below reports why.
    if (written_since && stat(file.c_str(), &st) == 0) {
      // The modification time keeps its nanoseconds, converted to the clock's own duration.
      const std::chrono::system_clock::time_point modified{
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds{st.st_mtim.tv_sec} +
              std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
      // With a modification at 10:00:00.9 and written_since at 10:00:02.9, the limit is
      // 10:00:00.9, which is not earlier, so the file is compressed. A start 2.001 s after the
      // modification skips it.
      if (modified < *written_since - kModificationSlack) {
        report(
            Format("Backup file \"%s\" was last modified at %s, before this backup started "
                   "at %s; it was not written by this backup and is left uncompressed",
                   file.c_str(), FormatDateTime(ToLocalTime(modified)).c_str(),
                   FormatDateTime(ToLocalTime(*written_since)).c_str()));
        return std::nullopt;
      }
    }
    const CompressionSizes sizes = CompressFileTo(file, target, settings);
    // The source is removed only after CompressFileTo returned with the target committed, so a
    // failing unlink leaves both files.
    if (unlink(file.c_str()) != 0) RaiseLastOSError();
    return sizes;
  } catch (const std::exception& e) {
    // Errors from the settings check, file creation, reads and unlink all end here as one
    // formatted message.
    report(CompressionFailureMessage(file, target, e.what()));
  }
  return std::nullopt;
}

}  // namespace tarnby
