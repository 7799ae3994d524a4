#include "backup/compression.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "backup/backup_naming.h"
#include "common/local_time.h"
#include "common/replacement_file.h"

namespace tarnby {
namespace {

constexpr size_t kReadSize = 4096;

// A file's modification time may trail the clock by a timer tick (coarse kernel
// timestamps) or by up to two seconds on some file systems.
constexpr std::chrono::seconds kModificationSlack{2};

int ZlibLevel(TDeflateLevel level) {
  switch (level) {
    case TDeflateLevel::dlNone:
      return 0;
    case TDeflateLevel::dlFastest:
      return 1;
    case TDeflateLevel::dlDefault:
      return Z_DEFAULT_COMPRESSION;
    case TDeflateLevel::dlMaximum:
      return 9;
  }
  return Z_DEFAULT_COMPRESSION;
}

[[noreturn]] void RaiseStreamError() { throw CompressionError("Invalid stream operation"); }
[[noreturn]] void RaiseZlibError() { throw CompressionError("Error"); }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a completed rename survive a crash before the source is deleted.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  TFileStream directory(fd);
  // Some file systems cannot sync a directory; the rename is then as durable as they allow.
  if (fsync(fd) != 0 && errno != EINVAL) RaiseLastOSError();
}

// The file a compression writes into until it is complete. Lives beside the target so
// that the final rename stays within one file system; removed unless committed, and
// what a crashed compression left there goes when the target is next written.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target)
      : target_(target), file_(Create(target)), stream_(file_.ReleaseFd()) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  TStream& stream() { return stream_; }

  // Data on disk first, then the name: a crash never leaves a short file under target.
  void Commit() {
    stream_.Sync();
    stream_.Close();
    if (const int code = file_.Commit(); code != 0) RaiseFileCreateError(target_, code);
    SyncDirectory(DirectoryOf(target_));
  }

 private:
  static ReplacementFile Create(const std::string& target) {
    int error = 0;
    std::optional<ReplacementFile> file = ReplacementFile::Create(target, error);
    if (!file) RaiseFileCreateError(target, error);
    return std::move(*file);
  }

  std::string target_;
  ReplacementFile file_;  // removes the file unless committed
  TFileStream stream_;    // closed before file_ goes
};

}  // namespace

TFileStream::~TFileStream() {
  if (fd_ >= 0) close(fd_);
}

TFileStream& TFileStream::operator=(TFileStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

size_t TFileStream::Read(void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd_, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd_, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    if (n == 0) RaiseOSError(ENOSPC);
    done += static_cast<size_t>(n);
  }
  return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  off_t result = lseek(fd_, offset, whence);
  if (result < 0) RaiseLastOSError();
  return result;
}

void TFileStream::Sync() {
  if (fsync(fd_) != 0) RaiseLastOSError();
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  int result = close(fd_);
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux and the data was handed over.
  if (result != 0 && errno != EINTR) RaiseLastOSError();
}

TCompressionStream::TCompressionStream(TDeflateLevel level, TStream& destination)
    : destination_(destination), destination_position_(destination.Position()) {
  zstream_.next_out = buffer_.data();
  zstream_.avail_out = kBufferSize;
  // zalloc/zfree left null: zlib then uses malloc and free.
  if (deflateInit(&zstream_, ZlibLevel(level)) < 0) RaiseZlibError();
}

TCompressionStream::~TCompressionStream() { deflateEnd(&zstream_); }

size_t TCompressionStream::Read(void*, size_t) { RaiseStreamError(); }

size_t TCompressionStream::Write(const void* buffer, size_t count) {
  if (finished_) RaiseStreamError();
  const Bytef* next = static_cast<const Bytef*>(buffer);
  size_t left = count;
  RestoreDestinationPosition();
  while (left > 0) {
    uInt chunk = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    zstream_.next_in = const_cast<Bytef*>(next);
    zstream_.avail_in = chunk;
    while (zstream_.avail_in > 0) {
      if (deflate(&zstream_, Z_NO_FLUSH) < 0) RaiseZlibError();
      if (zstream_.avail_out == 0) FlushBuffer(kBufferSize);
    }
    next += chunk;
    left -= chunk;
  }
  return count;
}

int64_t TCompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset != 0 || origin != TSeekOrigin::soCurrent) RaiseStreamError();
  return static_cast<int64_t>(zstream_.total_in);
}

void TCompressionStream::Finish() {
  if (finished_) RaiseStreamError();
  zstream_.next_in = nullptr;
  zstream_.avail_in = 0;
  RestoreDestinationPosition();
  for (;;) {
    int result = deflate(&zstream_, Z_FINISH);
    if (result < 0) RaiseZlibError();
    if (result == Z_STREAM_END) break;
    // Without stream end zlib must have run out of room; anything else would be a
    // truncated stream passed off as complete.
    if (zstream_.avail_out != 0) RaiseZlibError();
    FlushBuffer(kBufferSize);
  }
  if (zstream_.avail_out < kBufferSize) FlushBuffer(kBufferSize - zstream_.avail_out);
  finished_ = true;
}

void TCompressionStream::RestoreDestinationPosition() {
  if (destination_.Position() != destination_position_)
    destination_.Seek(destination_position_, TSeekOrigin::soBeginning);
}

void TCompressionStream::FlushBuffer(size_t count) {
  destination_.Write(buffer_.data(), count);
  zstream_.next_out = buffer_.data();
  zstream_.avail_out = kBufferSize;
  destination_position_ = destination_.Position();
  if (count == kBufferSize && OnProgress) OnProgress();
}

void CompressFileTo(const std::string& source, const std::string& target) {
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseFileOpenError(source, errno);
  TFileStream input(fd);
  TemporaryFile output(target);
  {
    std::array<char, kReadSize> buffer;
    TCompressionStream compressor(TDeflateLevel::dlMaximum, output.stream());
    // A short read means end of file: TFileStream::Read raises on errors and keeps
    // reading after partial reads.
    for (;;) {
      size_t count = input.Read(buffer.data(), buffer.size());
      if (count > 0) compressor.Write(buffer.data(), count);
      if (count < buffer.size()) break;
    }
    compressor.Finish();
  }
  output.Commit();
}

std::string CompressedFileName(const std::string& file) { return ChangeFileExtension(file, ".gz"); }

void CompressBackupFile(const std::string& file,
                        const std::function<void(const std::string&)>& report_error,
                        std::optional<std::chrono::system_clock::time_point> written_since) {
  auto report = [&](const std::string& message) {
    if (report_error) report_error(message);
  };
  const std::string target = CompressedFileName(file);
  try {
    if (target == file)
      throw CompressionError(
          Format("Backup file name equals compression file name: \"%s\"", file.c_str()));
    struct stat st;
    // When stat fails the open below reports why.
    if (written_since && stat(file.c_str(), &st) == 0) {
      const std::chrono::system_clock::time_point modified{
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds{st.st_mtim.tv_sec} +
              std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
      if (modified < *written_since - kModificationSlack) {
        report(
            Format("Backup file \"%s\" was last modified at %s, before this backup started "
                   "at %s; it was not written by this backup and is left uncompressed",
                   file.c_str(), FormatDateTime(ToLocalTime(modified)).c_str(),
                   FormatDateTime(ToLocalTime(*written_since)).c_str()));
        return;
      }
    }
    CompressFileTo(file, target);
    if (unlink(file.c_str()) != 0) RaiseLastOSError();
  } catch (const std::exception& e) {
    report(Format("An error occurred when compressing \"%s\" to \"%s\": \"%s\"", file.c_str(),
                  target.c_str(), e.what()));
  }
}

}  // namespace tarnby
