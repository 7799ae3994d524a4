// The temporary file a whole-file write fills beside its target before renaming it
// over the target. Names are hidden and marked as this program's
// (".<target name>.tarnby.<pid>.<random>.tmp") and the writer holds a lock on its
// file until it is renamed or removed, so the next write of the same target can
// tell a crashed writer's leftover from a live writer's file and removes only the
// leftover. One object per write, on one thread; separate objects are independent.
#pragma once

#include <optional>
#include <string>

namespace tarnby {

class ReplacementFile {
 public:
  // Removes the stale temporary files of target, then creates a new one (mode 0666
  // less the umask) and locks it. nullopt with error set to the errno value when
  // the file cannot be created.
  static std::optional<ReplacementFile> Create(const std::string& target, int& error);

  // Removes the file unless it was committed, and releases the lock.
  ~ReplacementFile();
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  const std::string& path() const { return path_; }

  // The descriptor to write through, now owned by the caller. Closing it keeps the
  // lock, so the caller may close it (and see a failed close) before Commit.
  int ReleaseFd();

  // Renames the file over the target; 0, or the errno value of a failed rename
  // (the file is then still removed by the destructor).
  int Commit();

 private:
  ReplacementFile(std::string target, std::string path, int fd, int lock_fd);

  std::string target_;
  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;  // shares fd_'s open file description, and with it the lock
  bool committed_ = false;
};

// Removes the temporary files of earlier writes of target that no live writer
// holds: locked by nobody and left by a process that is gone (or older than a
// minute). Files of the old unlocked form ".<target name>.<pid>.<n>.tmp" go once
// their process is gone and they are a minute old. Nothing else is touched: no
// other name, no directory, symlink or other non-regular file. Errors are ignored.
void RemoveStaleReplacementFiles(const std::string& target);

// The directory part of path: "." for a bare name, "/" for a file in the root.
std::string DirectoryOf(const std::string& path);

// Makes a rename into dir survive a crash. Raises OsError when dir cannot be opened
// or synced; a file system that cannot sync a directory is no error (the rename is
// then as durable as it allows).
void SyncDirectory(const std::string& dir);

}  // namespace tarnby
