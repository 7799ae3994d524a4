/*
 * Inflates a whole zlib stream from memory, accepting it only when it ends exactly at the end of
 * the input.
 */
#include "testsupport/zlib_inflate.h"

#include <zlib.h>

namespace tarnby::testing {

std::optional<std::string> InflateZlib(const std::string& data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (result == Z_OK);
  // Truncated input ends with a result other than Z_STREAM_END; trailing bytes leave avail_in
  // above zero.
  const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace tarnby::testing
