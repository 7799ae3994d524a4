#include "backup/zstd_compressor.h"

#include <zstd.h>

#include <thread>
#include <vector>

#include "backup/background_thread.h"

namespace tarnby {
namespace {

// Input per job of libzstd's workers. Its default, four windows (8 MiB at level 3),
// keeps several jobs' input and output buffers alive: 53 MiB with two workers on a gbak
// backup, against 17 MiB with 2 MiB jobs, which made the frame no larger.
constexpr int kJobSize = 2 << 20;

size_t CheckZstd(const char* what, size_t result) {
  if (ZSTD_isError(result))
    throw CompressionError(Format("zstd %s failed: %s", what, ZSTD_getErrorName(result)));
  return result;
}

class ZstdCompressor : public Compressor {
 public:
  ZstdCompressor(int level, int threads, CompressionSink sink)
      : sink_(std::move(sink)), context_(ZSTD_createCCtx()) {
    if (context_ == nullptr) throw CompressionError("zstd could not allocate its context");
    try {
      CheckZstd("setting the level",
                ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level));
      // Lets the reader detect a corrupted file instead of restoring wrong data.
      CheckZstd("setting the checksum", ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1));
      // The parameter is refused when the library was built without threads; the
      // compression then simply runs on this thread.
      if (threads > 1 &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, threads))) {
        CheckZstd("setting the job size",
                  ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, kJobSize));
        StartWorkersInBackground();
      }
    } catch (...) {
      ZSTD_freeCCtx(context_);
      throw;
    }
  }

  ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }

  void Write(const char* data, size_t size) override {
    CheckUsable();
    failed_ = true;  // until this call has gone through
    ZSTD_inBuffer input = {data, size, 0};
    // With workers, a call that cannot hand over input waits for a worker's output, so
    // this loop does not spin.
    while (input.pos < input.size) {
      const size_t before = input.pos;
      Compress(input, ZSTD_e_continue);
      CountIn(input.pos - before);
    }
    failed_ = false;
  }

  void Finish() override {
    CheckUsable();
    failed_ = true;
    ZSTD_inBuffer input = {nullptr, 0, 0};
    while (Compress(input, ZSTD_e_end) != 0) {
    }
    finished_ = true;
    failed_ = false;
  }

 private:
  void CheckUsable() const {
    if (failed_) throw CompressionError("The compression cannot go on after an earlier error");
    if (finished_) throw CompressionError("The compression has already finished");
  }

  // One call into libzstd; what it produced goes to the sink. Returns what libzstd
  // still has to flush (0 when an end was asked for and reached).
  size_t Compress(ZSTD_inBuffer& input, ZSTD_EndDirective directive) {
    if (!pending_.empty()) {
      sink_(pending_.data(), pending_.size());
      CountOut(pending_.size());
      pending_.clear();
    }
    ZSTD_outBuffer output = {output_.data(), output_.size(), 0};
    const size_t remaining =
        CheckZstd("compression", ZSTD_compressStream2(context_, &output, &input, directive));
    if (output.pos > 0) {
      sink_(output_.data(), output.pos);
      CountOut(output.pos);
    }
    return remaining;
  }

  // libzstd starts its workers within the first compression call, and a new thread
  // takes its creator's priority and name: making that call, with no data, on a
  // short-lived background thread puts the workers in the background while the caller
  // keeps its own priority.
  void StartWorkersInBackground() {
    size_t result = 0;
    size_t produced = 0;
    std::thread starter([&] {
      BecomeBackgroundThread(kZstdThreadName);
      ZSTD_inBuffer input = {nullptr, 0, 0};
      ZSTD_outBuffer output = {output_.data(), output_.size(), 0};
      result = ZSTD_compressStream2(context_, &output, &input, ZSTD_e_continue);
      produced = output.pos;
    });
    starter.join();
    CheckZstd("starting the workers", result);
    // Nothing comes out before the first data; should a library version differ, its
    // bytes go to the sink first thing in the next call.
    if (produced > 0) pending_.assign(output_.data(), output_.data() + produced);
  }

  CompressionSink sink_;
  ZSTD_CCtx* context_;
  std::vector<char> output_ = std::vector<char>(ZSTD_CStreamOutSize());
  std::vector<char> pending_;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Compressor> MakeZstdCompressor(int level, int threads, CompressionSink sink) {
  return std::make_unique<ZstdCompressor>(level, threads, std::move(sink));
}

}  // namespace tarnby
