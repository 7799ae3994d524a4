#include "backup/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/background_thread.h"
#include "backup/zlib_compressor.h"

namespace tarnby {
namespace {

// Keeps a block's sizes within zlib's 32-bit counts.
constexpr size_t kMaxBlockSize = size_t{1} << 30;

struct Block {
  enum class State { kFree, kQueued, kDone };

  // Written by the owner thread before the block is queued.
  std::vector<char> input;
  std::vector<char> dictionary;  // the window before input; empty for the first block
  bool last = false;
  // Written by a worker while the block is queued.
  std::vector<unsigned char> output;
  uLong adler = 1;
  std::exception_ptr error;
  // Guarded by the compressor's mutex.
  State state = State::kFree;
};

// The two bytes zlib's deflate writes in front of its stream (window 2^15, no preset
// dictionary), so that a stream made here starts like a single-thread one.
unsigned ZlibHeader(int level) {
  const unsigned level_flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8;
  header |= level_flags << 6;
  header += 31 - (header % 31);
  return header;
}

// One worker's raw deflate state, reused from block to block.
class BlockDeflater {
 public:
  explicit BlockDeflater(int level) : level_(level) {}
  ~BlockDeflater() {
    if (initialized_) deflateEnd(&stream_);
  }
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // The last block ends the deflate data; every other one ends on a byte boundary with
  // an empty stored block (sync flush), so that the next block's data can follow it.
  void Deflate(Block& block) {
    Start();
    if (!block.dictionary.empty()) {
      const int result =
          deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                               static_cast<uInt>(block.dictionary.size()));
      if (result != Z_OK) RaiseZlibFailure("deflateSetDictionary", result, stream_.msg);
    }
    const uInt size = static_cast<uInt>(block.input.size());
    // Room for incompressible input plus the sync marker; grown below should zlib need more.
    block.output.resize(deflateBound(&stream_, size) + 16);
    stream_.next_in = reinterpret_cast<Bytef*>(block.input.data());
    stream_.avail_in = size;
    stream_.next_out = block.output.data();
    stream_.avail_out = static_cast<uInt>(block.output.size());
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const int result = deflate(&stream_, flush);
      if (result == Z_STREAM_END) break;
      if (result != Z_OK && result != Z_BUF_ERROR) RaiseZlibFailure("deflate", result, stream_.msg);
      if (stream_.avail_out != 0) {
        // A sync flush is complete once zlib leaves output room unused; a finish is
        // complete only at the stream end.
        if (!block.last) break;
        RaiseZlibFailure("deflate", result, stream_.msg);
      }
      const size_t used = block.output.size();
      block.output.resize(used + 65536);
      stream_.next_out = block.output.data() + used;
      stream_.avail_out = 65536;
    }
    block.output.resize(block.output.size() - stream_.avail_out);
    block.adler = adler32_z(adler32(0, nullptr, 0),
                            reinterpret_cast<const Bytef*>(block.input.data()), block.input.size());
  }

 private:
  void Start() {
    if (initialized_) {
      const int result = deflateReset(&stream_);
      if (result != Z_OK) RaiseZlibFailure("deflateReset", result, stream_.msg);
      return;
    }
    // Raw deflate (negative window bits): the owner thread writes the one zlib header
    // and trailer. Window and memory level as deflateInit chooses them.
    const int result = deflateInit2(&stream_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) RaiseZlibFailure("deflateInit2", result, stream_.msg);
    initialized_ = true;
  }

  int level_;
  z_stream stream_{};
  bool initialized_ = false;
};

class ParallelZlibCompressor : public Compressor {
 public:
  ParallelZlibCompressor(int level, int threads, CompressionSink sink, size_t block_size)
      : level_(level),
        block_size_(std::clamp(block_size, kDeflateWindowSize, kMaxBlockSize)),
        sink_(std::move(sink)),
        blocks_(static_cast<size_t>(threads) * kBlocksPerWorker + 1),
        owner_deflater_(level) {
    try {
      for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
      StopWorkers();
      throw;
    }
  }

  ~ParallelZlibCompressor() override { StopWorkers(); }

  void Write(const char* data, size_t size) override {
    CheckUsable();
    failed_ = true;  // until this call has gone through
    while (size > 0) {
      // A full block goes to the workers only when more data follows: the last block
      // must end the deflate data, and only Finish knows which one that is.
      if (Filling().input.size() == block_size_) StartNextBlock();
      Block& block = Filling();
      if (block.input.capacity() < block_size_) block.input.reserve(block_size_);
      const size_t count = std::min(size, block_size_ - block.input.size());
      block.input.insert(block.input.end(), data, data + count);
      CountIn(count);
      data += count;
      size -= count;
    }
    WriteDoneBlocks();
    failed_ = false;
  }

  void Finish() override {
    CheckUsable();
    failed_ = true;
    QueueFilling(/*last=*/true);
    while (next_to_write_ <= filling_) WriteOldestBlock();
    const unsigned char trailer[4] = {
        static_cast<unsigned char>(adler_ >> 24), static_cast<unsigned char>(adler_ >> 16),
        static_cast<unsigned char>(adler_ >> 8), static_cast<unsigned char>(adler_)};
    Emit(reinterpret_cast<const char*>(trailer), sizeof trailer);
    finished_ = true;
    failed_ = false;
  }

 private:
  Block& BlockAt(uint64_t index) { return blocks_[index % blocks_.size()]; }
  Block& Filling() { return BlockAt(filling_); }

  void CheckUsable() const {
    if (failed_) throw CompressionError("The compression cannot go on after an earlier error");
    if (finished_) throw CompressionError("The compression has already finished");
  }

  void QueueFilling(bool last) {
    {
      std::lock_guard lock(mutex_);
      Block& block = Filling();
      block.last = last;
      block.state = Block::State::kQueued;
      queue_.push_back(filling_);
    }
    work_ready_.notify_one();
  }

  // Queues the full block and moves on to the next one, whose place in the ring is that
  // of a block written out long ago or, when the pipeline is full, of the oldest block,
  // which is then waited for and written first.
  void StartNextBlock() {
    QueueFilling(/*last=*/false);
    while (filling_ + 1 - next_to_write_ >= blocks_.size()) WriteOldestBlock();
    const Block& previous = Filling();
    Block& next = BlockAt(filling_ + 1);
    next.input.clear();
    next.dictionary.assign(previous.input.end() - static_cast<long>(kDeflateWindowSize),
                           previous.input.end());
    next.error = nullptr;
    ++filling_;
  }

  void WriteDoneBlocks() {
    while (next_to_write_ < filling_) {
      {
        std::lock_guard lock(mutex_);
        if (BlockAt(next_to_write_).state != Block::State::kDone) return;
      }
      WriteOldestBlock();
    }
  }

  void WriteOldestBlock() {
    Block& block = BlockAt(next_to_write_);
    {
      std::unique_lock lock(mutex_);
      // Rather than wait, the owner deflates queued blocks itself: on a busy machine the
      // workers, at their lower priority, may get little time, and the compression
      // should then still go at least as fast as on the owner's thread alone.
      while (block.state != Block::State::kDone && !queue_.empty()) {
        const uint64_t index = queue_.front();
        queue_.pop_front();
        lock.unlock();
        DeflateBlock(owner_deflater_, BlockAt(index));
        lock.lock();
      }
      block_done_.wait(lock, [&] { return block.state == Block::State::kDone; });
      block.state = Block::State::kFree;
    }
    if (block.error) std::rethrow_exception(block.error);
    if (next_to_write_ == 0) {
      const unsigned header = ZlibHeader(level_);
      const char bytes[2] = {static_cast<char>(header >> 8), static_cast<char>(header)};
      Emit(bytes, sizeof bytes);
    }
    Emit(reinterpret_cast<const char*>(block.output.data()), block.output.size());
    adler_ = adler32_combine(adler_, block.adler, static_cast<z_off_t>(block.input.size()));
    ++next_to_write_;
  }

  void Emit(const char* data, size_t size) {
    sink_(data, size);
    CountOut(size);
  }

  void WorkerLoop() {
    BecomeBackgroundThread(kDeflateThreadName);
    BlockDeflater deflater(level_);
    for (;;) {
      uint64_t index;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        // The newest block: the oldest are the owner's to take when it would wait for
        // them, so that a worker that gets little time holds up the stream least.
        index = queue_.back();
        queue_.pop_back();
      }
      DeflateBlock(deflater, BlockAt(index));
    }
  }

  // A queued block, taken off the queue by the caller, deflated and marked done.
  void DeflateBlock(BlockDeflater& deflater, Block& block) {
    try {
      deflater.Deflate(block);
    } catch (...) {
      block.error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      block.state = Block::State::kDone;
    }
    block_done_.notify_one();
  }

  void StopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
  }

  const int level_;
  const size_t block_size_;
  CompressionSink sink_;

  // Owner thread only.
  std::vector<Block> blocks_;   // a ring, indexed by block number modulo its size
  uint64_t filling_ = 0;        // the block taking Write's data
  uint64_t next_to_write_ = 0;  // the oldest block not yet handed to the sink
  uLong adler_ = 1;             // of everything handed to the sink so far
  BlockDeflater owner_deflater_;  // for blocks the owner deflates itself
  bool finished_ = false;
  bool failed_ = false;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  std::deque<uint64_t> queue_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_

  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<Compressor> MakeParallelZlibCompressor(int level, int threads, CompressionSink sink,
                                                       size_t block_size) {
  return std::make_unique<ParallelZlibCompressor>(level, threads, std::move(sink), block_size);
}

}  // namespace tarnby
