// Reading a backup file on this machine as the plain backup the server wrote: a
// compressed file (".gz", a zlib or gzip stream; ".zst") is decompressed on the fly,
// so no uncompressed copy ever lands on disk. A reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/file_descriptor.h"

namespace tarnby {

class BackupReader {
 public:
  // Opens path; raises FileOpenError when it cannot be opened. A ".gz" or ".zst"
  // name is decompressed as such; any other file is taken by its first bytes
  // (a gzip or zstd header), else read as it is.
  explicit BackupReader(const std::string& path);
  ~BackupReader();
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  // Up to size bytes of the plain backup, fewer only at its end; 0 once it has
  // ended. Raises CompressionError for a damaged or cut-off compressed stream and
  // OsError for a failed read.
  size_t Read(char* buffer, size_t size);

  // Bytes of the file on disk, and how many of them were read so far (for progress).
  uint64_t FileSize() const { return file_size_; }
  uint64_t FileBytesRead() const { return file_bytes_read_; }

  // What turns the file's bytes into the plain backup (backup_reader.cc).
  class Decoder;

 private:

  size_t ReadFile(char* buffer, size_t size);
  // Appends the file's next bytes to pending_; sets at_end_ when there are none.
  void Refill();

  std::string path_;
  FileDescriptor fd_;
  uint64_t file_size_ = 0;
  uint64_t file_bytes_read_ = 0;
  std::string peeked_;  // the first bytes, read to tell the format and not yet handed on
  std::unique_ptr<Decoder> decoder_;  // nullptr for a plain file
  std::string pending_;  // bytes of the file not yet decoded
  bool at_end_ = false;  // the file has no bytes beyond pending_
};

}  // namespace tarnby
