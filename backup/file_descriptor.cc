/*
 * Implements the owned descriptor and the looping read, write and fsync helpers. Every failure
 * except an interrupted call is raised through RaiseLastOSError or RaiseOSError. Ownership moves
 * by std::exchange, which leaves -1 in the source, so only one object ever closes a given
 * descriptor.
 */
#include "backup/file_descriptor.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "common/error.h"

namespace tarnby {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep the dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::Close() {
  if (fd_ < 0) return;
  // The descriptor is cleared before close runs, so a failed close still leaves this object
  // closed.
  const int result = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux and the data was handed over.
  if (result != 0 && errno != EINTR) RaiseLastOSError();
}

size_t ReadFully(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    // Zero means end of file: the short count tells the caller so.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void WriteFully(int fd, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    // A write that takes nothing would otherwise loop forever.
    if (n == 0) RaiseOSError(ENOSPC);
    done += static_cast<size_t>(n);
  }
}

void SyncFile(int fd) {
  if (::fsync(fd) != 0) RaiseLastOSError();
}

}  // namespace tarnby
