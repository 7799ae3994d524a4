// An owned file descriptor and the whole-buffer reads and writes the backup files
// need. A FileDescriptor belongs to one thread at a time; the functions are
// thread-safe as the system calls they make. Failures raise OsError with the
// system's "System Error.  Code: %d.\n%s" text.
#pragma once

#include <cstddef>

namespace tarnby {

// Closes its descriptor when it goes. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A failed close is not reported from here; call Close to see it.
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes now (nothing when already closed) and raises OsError for a failed close.
  // The descriptor is gone either way.
  void Close();

 private:
  int fd_ = -1;
};

// Reads until count bytes or the end of the file: fewer than count means the end
// was reached. Interrupted and partial reads are continued.
size_t ReadFully(int fd, void* buffer, size_t count);

// Writes all size bytes; a write that takes nothing counts as a full disk (ENOSPC).
void WriteFully(int fd, const void* data, size_t size);

// fsync.
void SyncFile(int fd);

}  // namespace tarnby
