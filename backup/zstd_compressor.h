// zstd compression into one standard frame with a content checksum, through libzstd's
// streaming interface; with more than one thread, libzstd's own workers compress while
// the caller's thread only hands data over and writes the output.
#pragma once

#include <memory>

#include "backup/compressor.h"

namespace tarnby {

// level 1 to 19 and threads >= 1, as MakeCompressor checks them. One thread compresses
// on the caller's thread; with more, libzstd starts that many workers, at a lower
// scheduling priority than the caller. A libzstd built without threads compresses on
// the caller's thread whatever the count.
std::unique_ptr<Compressor> MakeZstdCompressor(int level, int threads, CompressionSink sink);

}  // namespace tarnby
