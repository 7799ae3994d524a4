// The compressors fed by the growing-file reader while the real server writes a backup.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/compressor.h"
#include "backup/growing_file.h"
#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::WriteFile;

// Gives the test the fixture's dir() and password(), and the running server.
class CompressorsFirebirdTest : public testing::FirebirdTest {};

// Reuses the caller's directory, so each call overwrites the in, out and err files of the one
// before.
std::string DecompressWith(const std::string& program, const std::string& compressed,
                           const testing::TempDir& dir) {
  WriteFile(dir.File("in"), compressed);
  ChildProcess child({program, "-dc", dir.File("in")}, dir.File("out"), dir.File("err"));
  EXPECT_EQ(child.ExitCode(), 0) << program << ": " << ReadFile(dir.File("err"));
  return ReadFile(dir.File("out"));
}

TEST_F(CompressorsFirebirdTest, CompressesABackupWhileTheServerWritesIt) {
  const std::string database = dir().File("db.fdb");
  const std::string backup = dir().File("db.fbk");
  testing::CreateDatabase(database, 300000);

  struct Output {
    CompressionSettings settings;
    std::string bytes;
    std::unique_ptr<Compressor> compressor;
  };
  // Four compressors get the same bytes: zlib with one thread, with two and per core, and zstd
  // with two.
  std::vector<Output> outputs(4);
  outputs[0].settings = {CompressionFormat::kZlib, 0, 1};
  outputs[1].settings = {CompressionFormat::kZlib, 0, 2};
  outputs[2].settings = {CompressionFormat::kZlib, 0, 0};
  outputs[3].settings = {CompressionFormat::kZstd, 0, 2};
  for (Output& output : outputs)
    output.compressor = MakeCompressor(output.settings, [&output](const char* data, size_t size) {
      output.bytes.append(data, size);
    });

  ChildProcess gbak({"/usr/bin/gbak", "-b", "-se", "localhost:service_mgr", database, backup},
                    dir().File("gbak.out"), dir().File("gbak.out"),
                    {"ISC_USER=SYSDBA", "ISC_PASSWORD=" + password()});
  // Reads the backup while gbak writes it, until gbak has ended. The result tells whether the
  // whole file was read.
  const bool complete = FollowGrowingFile(
      backup, [&] { return gbak.Ended(); },
      [&](const char* data, size_t size) {
        for (Output& output : outputs) output.compressor->Write(data, size);
      });
  ASSERT_TRUE(complete);
  ASSERT_EQ(gbak.ExitCode(), 0) << ReadFile(dir().File("gbak.out"));
  // Finish runs only once the whole file has been read and gbak has exited with 0.
  for (Output& output : outputs) output.compressor->Finish();

  const std::string original = ReadFile(backup);
  // The backup must exceed 4 MiB.
  ASSERT_GT(original.size(), 4u << 20);
  testing::TempDir scratch;
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE("zlib threads " + std::to_string(outputs[i].settings.threads));
    EXPECT_TRUE(testing::InflateZlib(outputs[i].bytes) == original);
    EXPECT_TRUE(DecompressWith("/usr/bin/pigz", outputs[i].bytes, scratch) == original);
  }
  EXPECT_TRUE(DecompressWith("/usr/bin/zstd", outputs[3].bytes, scratch) == original);

  // Cutting the backup into blocks may cost the parallel stream a little, not more.
  const double single = static_cast<double>(outputs[0].bytes.size());
  const double parallel = static_cast<double>(outputs[1].bytes.size());
  // The parallel stream may be at most 0.2% larger than the single-thread stream.
  EXPECT_LT(parallel, single * 1.002) << single << " single-thread, " << parallel << " parallel";
}

}  // namespace
}  // namespace tarnby
