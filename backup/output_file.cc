/*
 * Creates the replacement file beside the target and takes over its descriptor; Commit syncs the
 * data, closes the descriptor, commits the replacement file, raising its error code on failure,
 * and syncs the directory.
 */
#include "backup/output_file.h"

#include <optional>
#include <utility>

#include "common/error.h"

namespace tarnby {
namespace {

ReplacementFile Create(const std::string& target) {
  int error = 0;
  std::optional<ReplacementFile> file = ReplacementFile::Create(target, error);
  if (!file) RaiseFileCreateError(target, error);
  return std::move(*file);
}

}  // namespace

OutputFile::OutputFile(const std::string& target)
    : target_(target), file_(Create(target)), fd_(file_.ReleaseFd()) {}

void OutputFile::Commit() {
  SyncFile(fd_.get());
  fd_.Close();
  if (const int code = file_.Commit(); code != 0) RaiseFileCreateError(target_, code);
  SyncDirectory(DirectoryOf(target_));
}

}  // namespace tarnby
