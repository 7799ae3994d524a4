#include "config/ini_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace tarnby {
namespace {

using std::chrono::nanoseconds;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

nanoseconds SinceEpoch(const struct timespec& t) {
  return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

// What changes whenever the file's content can have changed: a crash-safe
// rewrite gives a new inode, an in-place write a new size or new times.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  nanoseconds modified{0};
  nanoseconds changed{0};
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

FileVersion VersionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, SinceEpoch(st.st_mtim), SinceEpoch(st.st_ctim)};
}

// File times come from a clock that advances in ticks (some file systems keep whole
// seconds, or two), so a second write within the tick of the first leaves the
// version as it was. A parse is only trusted by version once it was read this long
// after the file's last change; before that a read compares the content as well.
bool ReadLongAfterChange(const FileVersion& version, nanoseconds read_at) {
  const bool whole_seconds = version.changed % std::chrono::seconds(1) == nanoseconds(0);
  const nanoseconds margin = whole_seconds ? nanoseconds(std::chrono::seconds(2))
                                           : nanoseconds(std::chrono::milliseconds(100));
  return read_at - version.changed >= margin;
}

nanoseconds Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return SinceEpoch(now);
}

// Reads from the current offset to the end; false with errno on failure.
bool ReadRest(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// True when the file holds exactly text; reads in fixed chunks, so comparing costs
// no memory of the file's size.
bool SameContent(int fd, const std::string& text) {
  std::vector<char> buffer(65536);
  size_t at = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == text.size();
    const size_t count = static_cast<size_t>(n);
    if (count > text.size() - at || memcmp(buffer.data(), text.data() + at, count) != 0)
      return false;
    at += count;
  }
}

class SnapshotCache {
 public:
  std::shared_ptr<const IniSnapshot> Read(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (trusted_ && snapshot_ && version_ == VersionOf(st)) return snapshot_;
    }
    return Load(path);
  }

  uint64_t parses() const { return parses_; }

 private:
  std::shared_ptr<const IniSnapshot> Load(const std::string& path) {
    // One reader at a time reads and parses, so concurrent readers of a changed file
    // wait for that one parse instead of each holding a copy of the file.
    std::lock_guard<std::mutex> load_lock(load_mutex_);
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Empty();
      RaiseFileOpenError(path, errno);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) RaiseFileOpenError(path, errno);
    const nanoseconds read_at = Now();
    const FileVersion version = VersionOf(st);
    const bool cacheable = S_ISREG(st.st_mode);  // a pipe or device has no version

    std::shared_ptr<const IniSnapshot> cached;
    bool trusted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cacheable && snapshot_ && version_ == version) {
        cached = snapshot_;
        trusted = trusted_;
      }
    }
    if (cached && (trusted || SameContent(fd.get(), cached->text()))) {
      if (!trusted && ReadLongAfterChange(version, read_at)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (snapshot_ == cached) trusted_ = true;
      }
      return cached;
    }

    if (cached && lseek(fd.get(), 0, SEEK_SET) != 0) RaiseFileOpenError(path, errno);
    // Offsets into the text are 32 bits.
    if (st.st_size >= static_cast<off_t>(UINT32_MAX)) RaiseFileOpenError(path, EFBIG);
    std::string text;
    if (cacheable) text.reserve(static_cast<size_t>(st.st_size));
    if (!ReadRest(fd.get(), text)) RaiseFileOpenError(path, errno);
    if (text.size() >= UINT32_MAX) RaiseFileOpenError(path, EFBIG);
    std::shared_ptr<const IniSnapshot> parsed = IniSnapshot::Parse(std::move(text));
    ++parses_;
    if (cacheable) {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot_ = parsed;
      version_ = version;
      trusted_ = ReadLongAfterChange(version, read_at);
    }
    return parsed;
  }

  static std::shared_ptr<const IniSnapshot> Empty() {
    // Never destroyed, like the cache itself.
    static const auto* empty = new std::shared_ptr<const IniSnapshot>(IniSnapshot::Parse(""));
    return *empty;
  }

  std::mutex load_mutex_;  // taken before mutex_, never after
  std::mutex mutex_;       // guards the three below
  std::shared_ptr<const IniSnapshot> snapshot_;
  FileVersion version_;
  bool trusted_ = false;  // read long enough after the file's last change
  std::atomic<uint64_t> parses_{0};
};

// Never destroyed: connection threads may still read while the process exits.
SnapshotCache& Cache() {
  static SnapshotCache& cache = *new SnapshotCache();
  return cache;
}

}  // namespace

std::shared_ptr<const IniSnapshot> ReadIniSnapshot(const std::string& path) {
  return Cache().Read(path);
}

uint64_t IniParseCount() { return Cache().parses(); }

}  // namespace tarnby
