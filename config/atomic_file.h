// Whole-file reads and crash-safe whole-file replacement for small text files.
// Safe on any thread (concurrent replacements of one file each land whole, the last
// rename wins); the only state is the process's handler for unsafe-write reports.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnby {

// The file's content, or nullopt when no file exists at path. Raises FileOpenError
// "Cannot open file "%s". %s" when it exists but cannot be read (a directory, no
// permission).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Makes content the file's content so that a reader or a crash sees either the old
// or the new file: written to a temporary file beside it (a ReplacementFile, which
// also removes what crashed writers left there), synced, renamed over it.
// A symlink is followed and its target replaced; the old permission bits (and,
// where allowed, owner) are kept; a new file gets 0666 less the umask. Raises
// FileCreateError "Cannot create file "%s". %s" naming path.
// When the directory refuses the temporary file (no permission) but the file itself
// is writable, the file is truncated and rewritten in place instead, and that write,
// which a crash can leave incomplete, is reported to the unsafe-write handler.
void ReplaceWholeFile(const std::string& path, const std::string& content);

// Receives the one-line report of a write that was not crash-safe. Process-wide: a
// program points it at its event log at start-up and clears it before that log goes.
// Calls are serialised; a handler that throws is ignored. Without a handler the
// report goes to standard error.
void SetUnsafeWriteHandler(std::function<void(const std::string&)> handler);

}  // namespace tarnby
