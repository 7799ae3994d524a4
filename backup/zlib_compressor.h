// Single-thread zlib compression (RFC 1950): the stream the daemon has always written,
// byte for byte. Everything runs on the caller's thread.
#pragma once

#include <memory>

#include "backup/compressor.h"

namespace tarnby {

// Output reaches the sink in pieces of kZlibOutputBlock bytes, the last one shorter.
inline constexpr size_t kZlibOutputBlock = 65536;

// level 1 to 9, already checked (MakeCompressor checks it).
std::unique_ptr<Compressor> MakeZlibCompressor(int level, CompressionSink sink);

// "zlib <what> failed: <zlib's text>" as a CompressionError.
[[noreturn]] void RaiseZlibFailure(const char* what, int result, const char* message);

}  // namespace tarnby
