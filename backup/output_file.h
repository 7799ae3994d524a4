// The hidden file a backup file is written into beside its target until it is
// complete: the final rename stays within one file system, the file is removed
// unless committed, and what a crashed writer left there goes when the target is
// next written. One thread.
#pragma once

#include <string>

#include "backup/file_descriptor.h"
#include "common/replacement_file.h"

namespace tarnby {

class OutputFile {
 public:
  // Raises the file-create error of target when the file cannot be made.
  explicit OutputFile(const std::string& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_.get(); }

  // Data on disk first, then the name: a crash never leaves a short file under target.
  void Commit();

 private:
  std::string target_;
  ReplacementFile file_;  // removes the file unless committed
  FileDescriptor fd_;     // closed before file_ goes
};

}  // namespace tarnby
