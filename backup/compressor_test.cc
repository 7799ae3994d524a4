/*
 * Tests the compressor factory from end to end. Every format and thread setting compresses a fixed
 * set of inputs sized around the parallel deflate block, and the results are decoded by zlib, pigz
 * or the zstd program. Compress feeds data in uneven pieces and checks the byte counters;
 * DecompressWith runs an external program in a temporary directory. Further tests pin down that
 * single-thread zlib matches compress2 byte for byte, that a one-block parallel stream equals the
 * single-thread stream, the messages for refused settings, and how sink and worker failures
 * propagate. They also check that helper threads, found by name under /proc/self/task, end with
 * their compressor and run at a lower priority.
 */
#include "backup/compressor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/background_thread.h"
#include "backup/parallel_deflate.h"
#include "backup/zlib_compressor.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Input sizes are expressed in multiples of the parallel deflater's block, so the cases fall just
// below, on and beyond block boundaries.
constexpr size_t kBlock = kParallelDeflateBlockSize;

// A fixed seed makes the bytes the same on every run. Each byte keeps the low 8 bits of a 32-bit
// draw, so the data barely compresses.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Rows of text with numbers and some noise, compressing about as well as a backup.
std::string BackupLikeBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  // Rows are appended until size is reached or passed, and the resize below trims the last row so
  // the result is exactly size bytes. The six random bytes after each row keep the text from
  // compressing too well.
  for (long row = 0; data.size() < size; ++row) {
    data += "Order " + std::to_string(row) + " customer " + std::to_string(random() % 50000) +
            " status " + (row % 3 == 0 ? "shipped" : "pending") + " amount " +
            std::to_string(random() % 100000) + ";";
    for (int i = 0; i < 6; ++i) data += static_cast<char>(random());
  }
  data.resize(size);
  return data;
}

struct Input {
  const char* name;
  std::string data;
};

// Sizes around the parallel block: none, less than one, exactly one, several with a
// short tail.
const std::vector<Input>& Inputs() {
  // Static, so the multi-block inputs are built once and shared by every test. Distinct seeds keep
  // the inputs from repeating one another.
  static const std::vector<Input> inputs = {
      {"empty", ""},
      {"one byte", "x"},
      {"random, less than a block", RandomBytes(kBlock / 2 + 123, 1)},
      {"exactly one block", BackupLikeBytes(kBlock, 2)},
      {"many blocks", BackupLikeBytes(7 * kBlock + 1, 3)},
      {"many random blocks", RandomBytes(3 * kBlock + 7, 4)},
  };
  return inputs;
}

// Compresses data handed over in pieces of uneven sizes; the counters must add up.
std::string Compress(const CompressionSettings& settings, const std::string& data) {
  std::string out;
  std::unique_ptr<Compressor> compressor =
      MakeCompressor(settings, [&](const char* bytes, size_t size) { out.append(bytes, size); });
  size_t at = 0;
  // For empty data the loop does not run, so the compressor sees only Finish.
  for (size_t i = 0; at < data.size(); ++i) {
    // Piece sizes range from 1 to 300000 bytes and are cut to what remains. For example, i=0 gives
    // 1, i=1 gives 104730, and i=3 gives 314187 % 300000 + 1 = 14188.
    const size_t piece = std::min(data.size() - at, 1 + (i * 104729) % 300000);
    compressor->Write(data.data() + at, piece);
    at += piece;
  }
  compressor->Finish();
  // The counters are read after Finish: bytes_out must equal everything the sink appended, trailer
  // included.
  EXPECT_EQ(compressor->bytes_in(), data.size());
  EXPECT_EQ(compressor->bytes_out(), out.size());
  return out;
}

// What `program -dc` makes of compressed; fails the test unless it exits with 0.
std::string DecompressWith(const std::string& program, const std::string& compressed) {
  // Each call gets a fresh directory, so in, out and err never carry over between calls.
  TempDir dir;
  WriteFile(dir.File("in"), compressed);
  ChildProcess child({program, "-dc", dir.File("in")}, dir.File("out"), dir.File("err"));
  // Uses EXPECT rather than ASSERT, so the output is still returned. The failure message includes
  // the program's stderr.
  EXPECT_EQ(child.ExitCode(), 0) << program << ": " << ReadFile(dir.File("err"));
  return ReadFile(dir.File("out"));
}

std::string SettingsText(const CompressionSettings& settings) {
  return std::string(CompressionFormatName(settings.format)) + " level " +
         std::to_string(settings.level) + " threads " + std::to_string(settings.threads);
}

// This process's compression helpers, told apart by name from any other thread (a
// sanitizer's, say).
std::vector<pid_t> HelperThreads() {
  std::vector<pid_t> threads;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Skips the "." and ".." entries.
      if (entry->d_name[0] == '.') continue;
      std::string name = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
      // The kernel ends comm with a newline, which would otherwise prevent the name comparison
      // from matching.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      // The task directory's name is the thread id.
      if (name == kDeflateThreadName || name == kZstdThreadName)
        threads.push_back(atoi(entry->d_name));
    }
    closedir(dir);
  }
  return threads;
}

// What the tests expect: no helper thread for one thread, otherwise one per thread. The function
// is only called with explicit counts, never 0.
int ExpectedHelpers(const CompressionSettings& settings) {
  return settings.threads > 1 ? settings.threads : 0;
}

TEST(CompressorTest, ZlibStreamsInflateWithZlibAndPigz) {
  // Covers one thread, two threads, one per core (0), a low level with three threads and level 6
  // with two.
  const std::vector<CompressionSettings> table = {
      {CompressionFormat::kZlib, 0, 1}, {CompressionFormat::kZlib, 0, 2},
      {CompressionFormat::kZlib, 0, 0}, {CompressionFormat::kZlib, 1, 3},
      {CompressionFormat::kZlib, 6, 2},
  };
  for (const CompressionSettings& settings : table) {
    for (const Input& input : Inputs()) {
      SCOPED_TRACE(SettingsText(settings) + ", " + input.name);
      const std::string stream = Compress(settings, input.data);
      // Inflate checks the Adler-32 trailer as well as the data.
      const std::optional<std::string> inflated = testing::InflateZlib(stream);
      ASSERT_TRUE(inflated.has_value()) << "not exactly one complete zlib stream";
      EXPECT_TRUE(*inflated == input.data);
      EXPECT_TRUE(DecompressWith("/usr/bin/pigz", stream) == input.data);
    }
  }
}

TEST(CompressorTest, ZstdFramesDecompressWithZstdAndCarryAChecksum) {
  // zstd with one thread, with two, per core at level 1, and level 9 with three threads.
  const std::vector<CompressionSettings> table = {
      {CompressionFormat::kZstd, 0, 1},
      {CompressionFormat::kZstd, 0, 2},
      {CompressionFormat::kZstd, 1, 0},
      {CompressionFormat::kZstd, 9, 3},
  };
  for (const CompressionSettings& settings : table) {
    for (const Input& input : Inputs()) {
      SCOPED_TRACE(SettingsText(settings) + ", " + input.name);
      const std::string frame = Compress(settings, input.data);
      // The frame header descriptor follows the 4-byte magic number; bit 2 says that a
      // checksum of the content ends the frame (RFC 8878).
      ASSERT_GT(frame.size(), 4u);
      EXPECT_NE(frame[4] & 0x04, 0);
      EXPECT_TRUE(DecompressWith("/usr/bin/zstd", frame) == input.data);
    }
  }
}

TEST(CompressorTest, CorruptedZstdFrameIsDetected) {
  // Three blocks of backup-like data, compressed with two zstd threads.
  std::string frame = Compress({CompressionFormat::kZstd, 0, 2}, BackupLikeBytes(3 * kBlock, 5));
  frame[frame.size() - 2] ^= 0x01;  // inside the checksum
  TempDir dir;
  WriteFile(dir.File("in"), frame);
  // Both outputs go to /dev/null; only the nonzero exit code shows that the damaged checksum was
  // caught.
  ChildProcess child({"/usr/bin/zstd", "-dc", dir.File("in")}, "/dev/null", "/dev/null");
  EXPECT_NE(child.ExitCode(), 0);
}

// One thread must write what the daemon has always written: zlib's deflate at the level
// asked for, with the library's default window and memory, in 64 KiB pieces.
TEST(CompressorTest, SingleThreadZlibIsTheDirectDeflateStream) {
  for (int level : {1, 6, 9}) {
    for (const Input& input : Inputs()) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + input.name);
      // compressBound bounds the deflate output, and compress2 then lowers expected_size to the
      // actual length.
      std::string expected(compressBound(input.data.size()), '\0');
      uLongf expected_size = expected.size();
      ASSERT_EQ(
          compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_size,
                    reinterpret_cast<const Bytef*>(input.data.data()), input.data.size(), level),
          Z_OK);
      expected.resize(expected_size);

      std::string out;
      std::vector<size_t> pieces;
      std::unique_ptr<Compressor> compressor =
          MakeCompressor({CompressionFormat::kZlib, level, 1}, [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            pieces.push_back(size);
          });
      // The daemon reads 4096 bytes at a time.
      for (size_t at = 0; at < input.data.size(); at += 4096)
        compressor->Write(input.data.data() + at, std::min<size_t>(4096, input.data.size() - at));
      compressor->Finish();
      EXPECT_TRUE(out == expected);
      // Every sink piece except the last must be exactly kZlibOutputBlock; the last may be
      // shorter. Writing i + 1 < size keeps the loop empty when there are no pieces.
      for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], kZlibOutputBlock);
    }
  }
}

// Up to one block there is nothing to cut: the parallel stream must be the
// single-thread stream itself, header and trailer included.
TEST(CompressorTest, ParallelStreamOfOneBlockIsTheSingleThreadStream) {
  for (const Input& input : Inputs()) {
    // Of the six inputs, only empty, one byte, less than a block and exactly one block are
    // compared.
    if (input.data.size() > kBlock) continue;
    SCOPED_TRACE(input.name);
    EXPECT_TRUE(Compress({CompressionFormat::kZlib, 9, 2}, input.data) ==
                Compress({CompressionFormat::kZlib, 9, 1}, input.data));
  }
}

TEST(CompressorTest, SettingsOutOfRangeAreRefusedNamingTheRange) {
  struct Case {
    CompressionSettings settings;
    const char* error;  // "" when accepted
    int level;          // effective level when accepted
  };
  // An accepted case lists its effective level; for refused cases the 0 is unused. Zlib at 64
  // threads and zstd at level 19 test the upper bounds, which must pass.
  const Case cases[] = {
      {{CompressionFormat::kZlib, 0, 0}, "", 9},
      {{CompressionFormat::kZlib, 1, 0}, "", 1},
      {{CompressionFormat::kZlib, 9, 64}, "", 9},
      {{CompressionFormat::kZstd, 0, 1}, "", 3},
      {{CompressionFormat::kZstd, 19, 0}, "", 19},
      {{CompressionFormat::kZlib, 10, 0},
       "Compression level 10 is not valid for zlib: the allowed range is 1 to 9 (0 for the "
       "default, 9)",
       0},
      {{CompressionFormat::kZlib, -1, 0},
       "Compression level -1 is not valid for zlib: the allowed range is 1 to 9 (0 for the "
       "default, 9)",
       0},
      {{CompressionFormat::kZstd, 20, 0},
       "Compression level 20 is not valid for zstd: the allowed range is 1 to 19 (0 for the "
       "default, 3)",
       0},
      {{CompressionFormat::kZlib, 0, -1},
       "Compression thread count -1 is not valid: the allowed range is 0 (one per core) to 64",
       0},
      {{CompressionFormat::kZstd, 0, 65},
       "Compression thread count 65 is not valid: the allowed range is 0 (one per core) to 64",
       0},
  };
  // A throw for an accepted case fails EXPECT_EQ against "". A refused case that builds a
  // compressor fails EXPECT_STREQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(SettingsText(c.settings));
    try {
      std::unique_ptr<Compressor> compressor =
          MakeCompressor(c.settings, [](const char*, size_t) {});
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(EffectiveLevel(c.settings), c.level);
      // A setting of 0 threads still has to resolve to at least one.
      EXPECT_GE(EffectiveThreads(c.settings), 1);
    } catch (const CompressionError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

TEST(CompressorTest, FormatNamesAndSuffixes) {
  EXPECT_EQ(ParseCompressionFormat("zlib"), CompressionFormat::kZlib);
  // Mixed case is accepted, while "gzip" is refused even though the zlib suffix is ".gz".
  EXPECT_EQ(ParseCompressionFormat("ZStd"), CompressionFormat::kZstd);
  EXPECT_EQ(ParseCompressionFormat("gzip"), std::nullopt);
  EXPECT_EQ(ParseCompressionFormat("zlib "), std::nullopt);
  EXPECT_EQ(ParseCompressionFormat(""), std::nullopt);
  EXPECT_STREQ(CompressedFileSuffix(CompressionFormat::kZlib), ".gz");
  EXPECT_STREQ(CompressedFileSuffix(CompressionFormat::kZstd), ".zst");
}

// Single-thread zlib, parallel zlib, and zstd with two threads.
const std::vector<CompressionSettings> kThreadedSettings = {
    {CompressionFormat::kZlib, 0, 1},
    {CompressionFormat::kZlib, 0, 2},
    {CompressionFormat::kZstd, 1, 2},
};

// A sink that fails midway (a full disk) must end the compression with its error, and
// the compressor's threads must end with the compressor.
TEST(CompressorTest, FailingSinkStopsTheCompression) {
  // 12 MiB of random data, written as twelve 1 MiB pieces.
  const std::string data = RandomBytes(12 << 20, 6);
  for (const CompressionSettings& settings : kThreadedSettings) {
    SCOPED_TRACE(SettingsText(settings));
    int calls = 0;
    std::unique_ptr<Compressor> compressor = MakeCompressor(settings, [&](const char*, size_t) {
      // The third call to the sink throws. The exception must reach the caller unchanged,
      // whichever thread the sink runs on.
      if (++calls == 3) throw std::runtime_error("No space left on device");
    });
    std::string error;
    try {
      for (size_t at = 0; at < data.size(); at += 1 << 20)
        compressor->Write(data.data() + at, 1 << 20);
      compressor->Finish();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "No space left on device");
    // After the failure the compressor is spent: both Write and Finish throw CompressionError.
    EXPECT_THROW(compressor->Write("x", 1), CompressionError);
    EXPECT_THROW(compressor->Finish(), CompressionError);
    compressor.reset();
    // Checked right after reset, with no waiting, so the destructor itself must have joined the
    // helper threads.
    EXPECT_TRUE(HelperThreads().empty());
  }
}

// Any zlib failure in a worker (here: a level zlib refuses) reaches the caller.
TEST(CompressorTest, WorkerFailureReachesTheCaller) {
  // Calling the parallel factory directly skips CheckCompressionSettings. Level 42 therefore
  // reaches deflateInit2 inside a worker.
  std::unique_ptr<Compressor> compressor =
      MakeParallelZlibCompressor(42, 2, [](const char*, size_t) {});
  const std::string data = BackupLikeBytes(6 * kBlock, 7);
  try {
    compressor->Write(data.data(), data.size());
    compressor->Finish();
    // Reached only if neither Write nor Finish threw.
    FAIL() << "no error";
  } catch (const CompressionError& e) {
    EXPECT_EQ(e.Message(), "zlib deflateInit2 failed: stream error");
  }
}

// Abandoned midway (the backup failed): the destructor stops and joins the threads,
// whether they are busy or waiting for work.
TEST(CompressorTest, AbandonedCompressionEndsItsThreads) {
  const std::string data = RandomBytes(8 << 20, 8);
  for (const CompressionSettings& settings : kThreadedSettings) {
    // Nothing written, just over one block, and 8 MiB. This abandons compressors that are idle,
    // partly fed and busy.
    for (size_t size : {size_t{0}, kBlock + 1, data.size()}) {
      SCOPED_TRACE(SettingsText(settings) + ", " + std::to_string(size) + " bytes");
      size_t written = 0;
      std::unique_ptr<Compressor> compressor =
          MakeCompressor(settings, [&](const char*, size_t n) { written += n; });
      compressor->Write(data.data(), size);
      // Helpers name themselves when they start, which may take a moment.
      EXPECT_TRUE(testing::WaitUntil([&] {
        // For single-thread zlib this waits for zero helpers.
        return HelperThreads().size() == static_cast<size_t>(ExpectedHelpers(settings));
      }));
      compressor.reset();
      EXPECT_TRUE(HelperThreads().empty());
    }
  }
}

TEST(CompressorTest, HelperThreadsRunAtLowerPriority) {
  // On Linux, PRIO_PROCESS with a thread id reads that one thread's nice value.
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  // A nice value cannot go above 19, so the expected value is capped there.
  const int expected = std::min(own + kBackgroundNiceIncrement, 19);
  const std::string data = BackupLikeBytes(6 * kBlock, 9);
  for (const CompressionSettings& settings :
       {CompressionSettings{CompressionFormat::kZlib, 0, 2},
        CompressionSettings{CompressionFormat::kZstd, 0, 2}}) {
    SCOPED_TRACE(SettingsText(settings));
    std::unique_ptr<Compressor> compressor = MakeCompressor(settings, [](const char*, size_t) {});
    compressor->Write(data.data(), data.size());
    // Both settings use two threads, so both expect two named helpers.
    ASSERT_TRUE(testing::WaitUntil([] { return HelperThreads().size() == 2; }));
    for (pid_t thread : HelperThreads())
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(thread)), expected);
    compressor->Finish();
    // Only the helpers are lowered; the calling thread keeps its own priority after Finish.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
  }
}

}  // namespace
}  // namespace tarnby
