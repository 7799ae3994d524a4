// Whole-file reads and crash-safe whole-file replacement for small text files.
// Stateless; safe on any thread (concurrent replacements of one file each land
// whole, the last rename wins).
#pragma once

#include <optional>
#include <string>

namespace tarnby {

// The file's content, or nullopt when no file exists at path. Raises EFOpenError
// "Cannot open file "%s". %s" when it exists but cannot be read (a directory, no
// permission).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Makes content the file's content so that a reader or a crash sees either the old
// or the new file: written to a temporary file beside it (a ReplacementFile, which
// also removes what crashed writers left there), synced, renamed over it.
// A symlink is followed and its target replaced; the old permission bits (and,
// where allowed, owner) are kept; a new file gets 0666 less the umask. Raises
// EFCreateError "Cannot create file "%s". %s" naming path.
void ReplaceWholeFile(const std::string& path, const std::string& content);

}  // namespace tarnby
