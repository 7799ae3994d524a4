// Parallel zlib compression: the input is cut into blocks that worker threads deflate
// at the same time, each primed with the 32 KiB before it, and the pieces are joined
// into one zlib stream (RFC 1950) that any inflater reads. The compressor's owner
// thread fills blocks, writes finished ones to the sink in order and combines their
// Adler-32 sums; the workers only deflate. Where the owner would wait for a block, it
// deflates queued ones itself, so that workers starved by their lower priority never
// make the whole slower than one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "backup/compressor.h"

namespace tarnby {

// Bytes of input per block. Each boundary costs some bytes (a sync marker, a fresh
// Huffman table, matches cut short): on a gbak backup at level 9 the stream grew by
// 0.26% with 64 KiB blocks, 0.08% with 256 KiB and 0.04% with 512 KiB, for the same CPU
// time; memory grows with the block (parallel_compression_bench --block-sizes).
inline constexpr size_t kParallelDeflateBlockSize = 512 * 1024;
// The deflate window: what a block may refer back to, and the least block size.
inline constexpr size_t kDeflateWindowSize = 32 * 1024;
// Blocks in the pipeline per worker besides the one being filled: enough to keep every
// worker busy while finished blocks wait to be written, little enough to bound memory
// at about (2 * threads + 1) * 2 * block size.
inline constexpr int kBlocksPerWorker = 2;

// level 1 to 9 and threads >= 1, as MakeCompressor checks them; a level zlib refuses
// fails in the workers like any other zlib failure there, reported by Write or Finish.
// block_size is kept between kDeflateWindowSize and 1 GiB. Throws when a thread cannot start.
std::unique_ptr<Compressor> MakeParallelZlibCompressor(
    int level, int threads, CompressionSink sink, size_t block_size = kParallelDeflateBlockSize);

}  // namespace tarnby
