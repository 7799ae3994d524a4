// The process's last parse of the configuration file, shared by every reader: a read
// of an unchanged file costs a stat and hands out the same immutable IniSnapshot,
// and the file is read and parsed again only when its identity or version (device,
// inode, size, modification and change times to the nanosecond) differ from those
// of the cached parse. Any thread; one reader parses at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/ini_snapshot.h"

namespace tarnby {

// The file's current content, parsed. A missing file reads as an empty one; a file
// that exists but cannot be read raises FileOpenError "Cannot open file "%s". %s".
std::shared_ptr<const IniSnapshot> ReadIniSnapshot(const std::string& path);

// How many times ReadIniSnapshot has parsed a file in this process (for tests and
// benchmarks that show a file is not parsed again).
uint64_t IniParseCount();

}  // namespace tarnby
