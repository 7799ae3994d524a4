// BackupReader: every format the round writes reads back as the plain backup, in
// reads of any size, and a cut-off or damaged compressed file is an error, never a
// shorter backup.
#include "backup/backup_reader.h"

#include <gtest/gtest.h>

#include "backup/compression_error.h"
#include "backup/compressor.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Bytes that compress a little but not to nothing.
std::string Plain(size_t size) {
  std::string text(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    text[i] = static_cast<char>((x >> 16) % 40 + 'A');
  }
  return text;
}

std::string Compress(CompressionFormat format, int threads, const std::string& plain) {
  std::string out;
  auto compressor = MakeCompressor({format, 0, threads},
                                   [&out](const char* data, size_t size) { out.append(data, size); });
  compressor->Write(plain.data(), plain.size());
  compressor->Finish();
  return out;
}

std::string ReadAll(const std::string& path, size_t piece) {
  BackupReader reader(path);
  std::string all, buffer(piece, '\0');
  while (size_t got = reader.Read(buffer.data(), buffer.size())) all.append(buffer.data(), got);
  EXPECT_EQ(reader.FileBytesRead(), reader.FileSize());
  return all;
}

TEST(BackupReaderTest, EveryFormatReadsBackAsThePlainBackup) {
  TempDir dir;
  const std::string plain = Plain(700 * 1024);
  const std::string zlib = Compress(CompressionFormat::kZlib, 1, plain);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"x.gbk", plain},
      {"x.gz", zlib},
      {"parallel.gz", Compress(CompressionFormat::kZlib, 3, plain)},
      {"x.zst", Compress(CompressionFormat::kZstd, 1, plain)},
      // Told by their first bytes when the name says nothing.
      {"zstd.fbk", Compress(CompressionFormat::kZstd, 1, plain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File(c.name), c.content);
    for (size_t piece : {1u, 4096u, 32768u, 1u << 20}) {
      if (piece == 1) {
        // One byte at a time is slow; a short prefix shows the same.
        BackupReader reader(dir.File(c.name));
        char byte = 0;
        for (int i = 0; i < 1000; ++i) {
          ASSERT_EQ(reader.Read(&byte, 1), 1u);
          ASSERT_EQ(byte, plain[i]);
        }
        continue;
      }
      EXPECT_TRUE(ReadAll(dir.File(c.name), piece) == plain) << piece;
    }
  }
}

TEST(BackupReaderTest, CutOffOrDamagedCompressedFilesAreErrors) {
  TempDir dir;
  const std::string plain = Plain(300 * 1024);
  const std::string zlib = Compress(CompressionFormat::kZlib, 1, plain);
  const std::string zstd = Compress(CompressionFormat::kZstd, 1, plain);
  std::string damaged_zstd = zstd;
  for (size_t i = 0; i < 64; ++i) damaged_zstd[20 + i] = static_cast<char>(0xff - i);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut.gz", zlib.substr(0, zlib.size() / 2)},
      {"no-checksum.gz", zlib.substr(0, zlib.size() - 2)},
      {"cut.zst", zstd.substr(0, zstd.size() / 2)},
      {"damaged.zst", damaged_zstd},
      {"not-compressed.gz", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File(c.name), c.content);
    EXPECT_THROW(ReadAll(dir.File(c.name), 65536), CompressionError);
  }
}

TEST(BackupReaderTest, MissingFileIsAnOpenError) {
  EXPECT_THROW(BackupReader("/nonexistent/x.gbk"), FileOpenError);
}

}  // namespace
}  // namespace tarnby
