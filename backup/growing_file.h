// Reading a file while another process (the database server writing a backup) is still
// writing it, so that its bytes can be compressed as they arrive. Runs entirely on the
// calling thread; only the stop request may come from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace tarnby {

// The followed file failed us: it never appeared, shrank, was removed or replaced, or
// could not be read. The message names the file.
class GrowingFileError : public Error {
 public:
  using Error::Error;
};

struct FollowSettings {
  // How long a file that does not exist yet is waited for.
  std::chrono::milliseconds appear_timeout = std::chrono::minutes(5);
  // The longest wait for news between two looks at the file and at writer_finished; a
  // change of the file ends the wait at once (inotify), as does a stop request.
  std::chrono::milliseconds recheck_interval = std::chrono::milliseconds(100);
  // The most bytes handed to consume at once.
  size_t chunk_size = 1 << 20;
};

// Hands every byte of the file at path to consume, in order and in pieces, as the writer
// adds them, waiting at the end of the data for more. writer_finished tells whether the
// writer is done for good; once it says so, the file is read to its end one last time.
// Returns true when the whole file went to consume (whether the writer succeeded is the
// caller's to know), false when stop was requested first. Remove any stale file at path
// before the writer starts: a writer that truncates a file already partly read is caught
// only while the file is shorter than what was read, not once it has grown past that.
// Throws GrowingFileError, FileOpenError for a file that exists but cannot be opened, and
// whatever consume throws.
[[nodiscard]] bool FollowGrowingFile(const std::string& path,
                                     const std::function<bool()>& writer_finished,
                                     const std::function<void(const char*, size_t)>& consume,
                                     std::stop_token stop = {},
                                     const FollowSettings& settings = {});

}  // namespace tarnby
