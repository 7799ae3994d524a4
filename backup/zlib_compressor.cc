/*
 * Wraps zlib's deflate behind the Compressor interface. Write pushes input through deflate and
 * hands every full output block to the sink, and Finish drains the stream and emits the last,
 * shorter block. Both calls share one z_stream and one output buffer, and both mark the object
 * failed while they run, so an exception partway through leaves it refusing any further call.
 * After Finish it refuses calls too. zlib errors become a CompressionError through
 * RaiseZlibFailure.
 */
#include "backup/zlib_compressor.h"

#include <zlib.h>

#include <climits>
#include <vector>

namespace tarnby {
namespace {

class ZlibCompressor : public Compressor {
 public:
  ZlibCompressor(int level, CompressionSink sink) : sink_(std::move(sink)) {
    // The library's defaults (window 2^15, memory level 8), as deflateInit chooses them.
    const int result = deflateInit(&stream_, level);
    if (result != Z_OK) RaiseZlibFailure("deflateInit", result, stream_.msg);
    // Set only after a successful init, so the destructor calls deflateEnd only on a stream that
    // was set up.
    initialized_ = true;
    ResetOutput();
  }
  ~ZlibCompressor() override {
    if (initialized_) deflateEnd(&stream_);
  }

  void Write(const char* data, size_t size) override {
    CheckUsable();
    failed_ = true;  // until this call has gone through
    while (size > 0) {
      // avail_in is a uInt, so input larger than UINT_MAX is fed in several chunks of at most
      // UINT_MAX bytes.
      const uInt chunk = size > UINT_MAX ? UINT_MAX : static_cast<uInt>(size);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      stream_.avail_in = chunk;
      while (stream_.avail_in > 0) {
        const int result = deflate(&stream_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible on this call; the loop goes on once the
        // full buffer has been emitted.
        if (result != Z_OK && result != Z_BUF_ERROR)
          RaiseZlibFailure("deflate", result, stream_.msg);
        // A full buffer is emitted whole, which keeps every piece but the last at exactly
        // kZlibOutputBlock bytes.
        if (stream_.avail_out == 0) Emit(kZlibOutputBlock);
      }
      CountIn(chunk);
      data += chunk;
      size -= chunk;
    }
    failed_ = false;
  }

  void Finish() override {
    CheckUsable();
    failed_ = true;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    for (;;) {
      const int result = deflate(&stream_, Z_FINISH);
      if (result == Z_STREAM_END) break;
      // Short of the end, zlib stops only when the output block is full; anything else
      // would pass a truncated stream off as complete.
      if ((result != Z_OK && result != Z_BUF_ERROR) || stream_.avail_out != 0)
        RaiseZlibFailure("deflate", result, stream_.msg);
      Emit(kZlibOutputBlock);
    }
    // Emits only the filled part of the buffer: with 1000 bytes still free, 64536 bytes go to the
    // sink.
    if (stream_.avail_out < kZlibOutputBlock) Emit(kZlibOutputBlock - stream_.avail_out);
    finished_ = true;
    failed_ = false;
  }

 private:
  void CheckUsable() const {
    // failed_ is tested first, so an object that failed during Finish reports the earlier error
    // rather than being finished.
    if (failed_) throw CompressionError("The compression cannot go on after an earlier error");
    if (finished_) throw CompressionError("The compression has already finished");
  }

  void Emit(size_t count) {
    sink_(reinterpret_cast<const char*>(output_.data()), count);
    CountOut(count);
    ResetOutput();
  }

  void ResetOutput() {
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
  }

  CompressionSink sink_;
  z_stream stream_{};
  bool initialized_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::vector<Bytef> output_ = std::vector<Bytef>(kZlibOutputBlock);
};

}  // namespace

void RaiseZlibFailure(const char* what, int result, const char* message) {
  throw CompressionError(
      Format("zlib %s failed: %s", what, message != nullptr ? message : zError(result)));
}

std::unique_ptr<Compressor> MakeZlibCompressor(int level, CompressionSink sink) {
  return std::make_unique<ZlibCompressor>(level, std::move(sink));
}

}  // namespace tarnby
