/*
 * Tests CompressBackupFile, CompressFileTo, CompressedFileName and the zlib compressor on real
 * files in temporary directories. Output is checked by inflating it, by comparing it with zlib's
 * own compress2 at level 9, and by listing the directory to show that no temporary file stays.
 * Failure tests stage missing sources, targets that cannot be created, read errors, permission
 * failures in a child run as nobody (these need root) and old modification times. A compression
 * stalled mid-stream shows that its leftover is removed only after its process is gone.
 */
#include "backup/compression.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "backup/zlib_compressor.h"
#include "testsupport/stalled_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

std::string Inflate(const std::string& data) {
  // InflateZlib yields nothing unless the data is exactly one complete stream; the empty fallback
  // then makes the caller's comparison fail as well.
  std::optional<std::string> out = testing::InflateZlib(data);
  EXPECT_TRUE(out.has_value()) << "not exactly one complete zlib stream";
  return out.value_or("");
}

// Half incompressible bytes, half text, so both block kinds of deflate show up.
std::string SampleData(size_t size) {
  // The fixed seed makes every run produce the same bytes. Each round adds 512 random bytes and
  // one text line, and the final resize cuts to the exact size, so size 1 gives a single random
  // byte.
  std::mt19937 random(42);
  std::string data;
  while (data.size() < size) {
    for (int i = 0; i < 512; ++i) data += static_cast<char>(random());
    data +=
        "Row " + std::to_string(data.size()) + ": the quick brown fox jumps over the lazy dog. ";
  }
  data.resize(size);
  return data;
}

// Sorted names without "." and "..", so results compare directly with expected lists; a directory
// that cannot be opened gives an empty list.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CompressionFailure(const std::string& file, const std::string& target,
                               const std::string& message) {
  return "An error occurred when compressing \"" + file + "\" to \"" + target + "\": \"" + message +
         "\"";
}

// Compresses file and returns what was reported; a file replaced by its compressed
// copy must be reported as such, with its sizes, and no failure.
std::vector<std::string> Compress(const std::string& file,
                                  std::optional<Clock::time_point> written_since = std::nullopt) {
  std::vector<std::string> errors;
  const bool existed = FileExists(file);
  // The contents are read beforehand because a successful compression removes the file.
  const std::string data = existed ? ReadFile(file) : "";
  const std::optional<CompressionSizes> sizes = CompressBackupFile(
      file, [&](const std::string& message) { errors.push_back(message); }, written_since);
  // Success must coincide exactly with a file that existed before the call and is gone after it.
  EXPECT_EQ(sizes.has_value(), existed && !FileExists(file));
  if (sizes) {
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(sizes->original, data.size());
    EXPECT_EQ(sizes->compressed, ReadFile(CompressedFileName(file)).size());
  }
  return errors;
}

// Root may write anywhere, so permission failures are shown by a child process that
// runs as "nobody". Returns what CompressBackupFile reported in that child.
std::vector<std::string> CompressAsNobody(const std::string& file) {
  struct passwd* nobody = getpwnam("nobody");
  // 65534 is the fallback used when the system has no nobody entry.
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  gid_t gid = nobody ? nobody->pw_gid : 65534;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string reports;
    // The group is dropped first, because after setuid the process could no longer change it.
    if (setgid(gid) != 0 || setuid(uid) != 0) {
      reports = "cannot switch to nobody";
    } else {
      // Each message ends in a NUL so the parent can split messages that contain newlines.
      CompressBackupFile(file, [&](const std::string& message) { reports += message + '\0'; });
    }
    ssize_t ignored = write(fds[1], reports.data(), reports.size());
    (void)ignored;
    // _exit skips exit handlers and test-framework teardown, which belong to the parent, in the
    // forked child.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child exits.
  close(fds[1]);
  std::string reports;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) reports.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> result;
  for (size_t start = 0, end; (end = reports.find('\0', start)) != std::string::npos;
       start = end + 1)
    result.push_back(reports.substr(start, end - start));
  // The note about a failed switch carries no NUL and becomes a single entry.
  if (reports.find('\0') == std::string::npos && !reports.empty()) result.push_back(reports);
  return result;
}

constexpr const char* kNeedsRoot =
    "SKIPPED LOUDLY: needs root to act as \"nobody\"; permission failures cannot be staged "
    "otherwise";

TEST(CompressionTest, EmptyFileBecomesTheEightByteEmptyStream) {
  TempDir dir;
  WriteFile(dir.File("main.gbk"), "");
  EXPECT_TRUE(Compress(dir.File("main.gbk")).empty());
  // Even empty input must produce a complete stream, compared byte for byte, and the source is
  // gone.
  EXPECT_EQ(ReadFile(dir.File("main.gz")), std::string("\x78\xDA\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gz"});
}

TEST(CompressionTest, CompressedFileInflatesToTheBackup) {
  // 4096 bytes is one full read followed by an empty one; 700000 mostly random bytes
  // need many output blocks.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{700000}}) {
    TempDir dir;
    std::string data = SampleData(size);
    WriteFile(dir.File("main.gbk"), data);
    EXPECT_TRUE(Compress(dir.File("main.gbk")).empty()) << size;
    std::string compressed = ReadFile(dir.File("main.gz"));
    ASSERT_GE(compressed.size(), 2u);
    // Every stream must open with the same two header bytes as the empty one.
    EXPECT_EQ(compressed.substr(0, 2), "\x78\xDA") << size;
    EXPECT_TRUE(Inflate(compressed) == data) << size;
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gz"}) << size;
  }
}

TEST(CompressionTest, CompressedNameReplacesOrAppendsTheExtension) {
  EXPECT_EQ(CompressedFileName("/tmp/main.gbk"), "/tmp/main.gz");
  EXPECT_EQ(CompressedFileName("/tmp/main"), "/tmp/main.gz");
  // A dot inside a directory name is no extension, so ".gz" is appended.
  EXPECT_EQ(CompressedFileName("/tmp/a.b/main"), "/tmp/a.b/main.gz");

  TempDir dir;
  WriteFile(dir.File("main"), "data");
  EXPECT_TRUE(Compress(dir.File("main")).empty());
  EXPECT_EQ(Inflate(ReadFile(dir.File("main.gz"))), "data");
  EXPECT_FALSE(FileExists(dir.File("main")));
}

// The compressor CompressFileTo uses hands its sink whole 65536-byte blocks, the last
// one shorter, and refuses to go on once finished.
TEST(CompressionTest, BackupCompressorWritesWholeBlocksAndStopsAfterFinish) {
  std::string output;
  std::vector<size_t> writes;
  const std::string input = SampleData(400000);
  std::unique_ptr<Compressor> compressor =
      MakeZlibCompressor(kBackupCompressionLevel, [&](const char* data, size_t size) {
        output.append(data, size);
        writes.push_back(size);
      });
  // Writes of 10007 bytes do not line up with 65536-byte blocks, so the compressor has to collect
  // input across writes.
  for (size_t at = 0; at < input.size(); at += 10007)
    compressor->Write(input.data() + at, std::min<size_t>(10007, input.size() - at));
  EXPECT_EQ(compressor->bytes_in(), 400000u);
  compressor->Finish();
  try {
    compressor->Write("x", 1);
    ADD_FAILURE() << "a write after the end was accepted";
  } catch (const CompressionError& e) {
    EXPECT_STREQ(e.what(), "The compression has already finished");
  }
  ASSERT_GE(writes.size(), 3u);
  // Every write but the last must be exactly one full block.
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], 65536u);
  EXPECT_EQ(compressor->bytes_out(), output.size());
  EXPECT_TRUE(Inflate(output) == input);
}

// The file is zlib's own level 9 stream of the backup, byte for byte, whatever the
// read size cuts it into; the sizes returned are the file's and the stream's.
TEST(CompressionTest, CompressedFileIsTheLevelNineZlibStream) {
  for (size_t size : {size_t{0}, size_t{4096}, size_t{700000}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string data = SampleData(size);
    WriteFile(dir.File("main.gbk"), data);
    // compressBound gives the worst-case size, and compress2 then lowers expected_size to the
    // stream's real length.
    std::string expected(compressBound(data.size()), '\0');
    uLongf expected_size = expected.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_size,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
              Z_OK);
    expected.resize(expected_size);
    const CompressionSizes sizes = CompressFileTo(dir.File("main.gbk"), dir.File("main.gz"));
    EXPECT_TRUE(ReadFile(dir.File("main.gz")) == expected);
    EXPECT_EQ(sizes.original, size);
    EXPECT_EQ(sizes.compressed, expected.size());
  }
}

TEST(CompressionTest, GzNameIsRefusedAndTheFileKept) {
  TempDir dir;
  std::string file = dir.File("main.gz");
  WriteFile(file, "already compressed");
  // The refusal reports the file as both source and target and leaves its contents untouched.
  EXPECT_EQ(Compress(file),
            std::vector<std::string>{CompressionFailure(
                file, file, "Backup file name equals compression file name: \"" + file + "\"")});
  EXPECT_EQ(ReadFile(file), "already compressed");
}

TEST(CompressionTest, MissingSourceIsReported) {
  TempDir dir;
  std::string file = dir.File("main.gbk");
  // The open error comes from CompressFileTo before any output exists, so the directory stays
  // empty.
  EXPECT_EQ(Compress(file), std::vector<std::string>{CompressionFailure(
                                file, dir.File("main.gz"),
                                "Cannot open file \"" + file + "\". No such file or directory")});
  EXPECT_TRUE(DirectoryEntries(dir.path()).empty());
}

TEST(CompressionTest, TargetThatCannotBeCreatedIsReported) {
  TempDir dir;
  WriteFile(dir.File("main.gbk"), "data");
  WriteFile(dir.File("plain"), "");
  struct Case {
    std::string target, reason;
  };
  for (const Case& c : {Case{dir.File("missing/main.gz"), "No such file or directory"},
                        Case{dir.File("plain/main.gz"), "Not a directory"}}) {
    try {
      CompressFileTo(dir.File("main.gbk"), c.target);
      ADD_FAILURE() << "created " << c.target;
    } catch (const FileCreateError& e) {
      // FileCreateError comes straight out of CompressFileTo, which does not catch errors the way
      // CompressBackupFile does.
      EXPECT_EQ(e.Message(), "Cannot create file \"" + c.target + "\". " + c.reason);
    }
  }
  // Neither failed attempt left a temporary file in the directory.
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"main.gbk", "plain"}));
}

TEST(CompressionTest, UnwritableDirectoryKeepsTheBackup) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir dir;  // mode 0755, owned by root
  std::string file = dir.File("main.gbk");
  WriteFile(file, "data");
  // The file is readable by nobody, but the root-owned 0755 directory refuses the temporary file.
  chmod(file.c_str(), 0644);
  EXPECT_EQ(CompressAsNobody(file),
            std::vector<std::string>{CompressionFailure(
                file, dir.File("main.gz"),
                "Cannot create file \"" + dir.File("main.gz") + "\". Permission denied")});
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gbk"});
}

TEST(CompressionTest, BackupThatCannotBeDeletedStaysBesideACompleteCopy) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir dir;
  // Anyone may create files here, but only a file's owner may remove it.
  std::string shared = dir.File("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // The sticky bit lets nobody create the compressed copy but not remove root's backup.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string file = shared + "/main.gbk";
  std::string data = SampleData(100000);
  WriteFile(file, data);
  chmod(file.c_str(), 0644);
  // The copy is committed before unlink fails with EPERM, whose text comes from RaiseLastOSError.
  EXPECT_EQ(CompressAsNobody(file),
            std::vector<std::string>{CompressionFailure(file, shared + "/main.gz",
                                                        "System Error.  Code: 1.\n"
                                                        "Operation not permitted")});
  EXPECT_TRUE(ReadFile(file) == data);
  EXPECT_TRUE(Inflate(ReadFile(shared + "/main.gz")) == data);
  EXPECT_EQ(DirectoryEntries(shared), (std::vector<std::string>{"main.gbk", "main.gz"}));
}

TEST(CompressionTest, FailedCompressionKeepsTheOlderCompressedFile) {
  TempDir dir;
  WriteFile(dir.File("main.gz"), "yesterday's good backup");
  // A directory opens for reading but fails the first read: a read error, not an empty file.
  std::string file = dir.File("main.gbk");
  // Opening a directory read-only succeeds, but the first read fails with EISDIR. The temporary
  // file is never renamed, so the older compressed file survives.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  EXPECT_EQ(Compress(file), std::vector<std::string>{CompressionFailure(file, dir.File("main.gz"),
                                                                        "System Error.  Code: 21.\n"
                                                                        "Is a directory")});
  EXPECT_EQ(ReadFile(dir.File("main.gz")), "yesterday's good backup");
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"main.gbk", "main.gz"}));

  // A device that fails reads part-way: the unreadable start of this process's memory.
  try {
    CompressFileTo("/proc/self/mem", dir.File("main.gz"));
    ADD_FAILURE() << "a read error passed for the end of the file";
  } catch (const OsError& e) {
    // The EIO must surface as an OsError instead of ending the loop as if the file had ended.
    EXPECT_EQ(e.Code(), EIO);
  }
  EXPECT_EQ(ReadFile(dir.File("main.gz")), "yesterday's good backup");
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"main.gbk", "main.gz"}));
}

TEST(CompressionTest, OnlyFilesWrittenSinceTheBackupStartAreCompressed) {
  TempDir dir;
  std::string file = dir.File("main.gbk");
  WriteFile(file, "data");
  Clock::time_point start = Clock::now();

  // Left from an earlier day: the server wrote nothing this time.
  struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // Sets both access and modification times an hour back, well past the two seconds of slack.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), hour_ago, 0), 0);
  std::vector<std::string> errors = Compress(file, start);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Backup file \"" + file + "\" was last modified at "), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("not written by this backup"), std::string::npos) << errors[0];
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gbk"});

  // Null times set both stamps to now, after start, so the file now counts as written by this
  // backup.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);  // written now
  EXPECT_TRUE(Compress(file, start).empty());
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gz"});
}

// A file's time stamp may trail the clock by up to two seconds; both times are shown
// as the local wall clock, to the second.
TEST(CompressionTest, WrittenSinceAllowsTwoSecondsAndShowsLocalTimes) {
  // 2024-01-31 13:07:01.900 UTC.
  const time_t modified_seconds = 1706706421;
  // The .900 fraction keeps the 2000 ms and 2001 ms cases on either side of the slack limit at
  // nanosecond precision.
  const Clock::time_point modified = Clock::from_time_t(modified_seconds) + 900ms;
  auto local_text = [](time_t seconds) {
    struct tm fields {};
    localtime_r(&seconds, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return std::string(text);
  };
  struct Case {
    std::chrono::milliseconds started_after;  // the backup's start, after the modification
    bool compressed;
  } cases[] = {
      {0ms, true},
      {2000ms, true},
      {2001ms, false},
      {3600000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started_after.count());
    TempDir dir;
    const std::string file = dir.File("main.gbk");
    WriteFile(file, "data");
    // The stamps carry the same 900 ms as modified, so the file's time equals it exactly.
    const struct timespec times[2] = {{modified_seconds, 900000000}, {modified_seconds, 900000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const Clock::time_point started = modified + c.started_after;
    const std::vector<std::string> errors = Compress(file, started);
    if (c.compressed) {
      EXPECT_TRUE(errors.empty()) << errors[0];
      EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gz"});
      continue;
    }
    // The message shows the start floored to whole seconds, so the expected text is built the same
    // way.
    const time_t started_seconds =
        Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(started));
    EXPECT_EQ(errors, std::vector<std::string>{
                          "Backup file \"" + file + "\" was last modified at " +
                          local_text(modified_seconds) + ", before this backup started at " +
                          local_text(started_seconds) +
                          "; it was not written by this backup and is left uncompressed"});
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gbk"});
  }
}

// A compression killed mid-write leaves its temporary file; the next compression
// to the same target removes it, but never the file of one that is still running.
TEST(CompressionTest, NextCompressionRemovesWhatAKilledOneLeft) {
  TempDir dir;
  const std::string file = dir.File("main.gbk");
  const std::string data = SampleData(1 << 20);  // about half incompressible
  WriteFile(file, data);
  // writer.pid() is expected inside the temporary name, so the compression runs in a process of
  // its own that stops after 65536 bytes.
  testing::StalledWriter writer([&] { CompressFileTo(file, dir.File("main.gz")); }, 65536);
  ASSERT_TRUE(writer.WaitStalled());
  std::vector<std::string> names = DirectoryEntries(dir.path());
  // The entries are the source and the leftover. The leftover's leading dot sorts it before
  // "main.gbk", so it is names[0].
  ASSERT_EQ(2u, names.size());
  const std::string leftover = names[0];
  EXPECT_EQ(0u, leftover.rfind(".main.gz.tarnby." + std::to_string(writer.pid()) + ".", 0))
      << leftover;
  EXPECT_TRUE(leftover.ends_with(".tmp")) << leftover;

  // While its process is alive, the stalled compression's temporary file is left in place.
  EXPECT_TRUE(Compress(file).empty());
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{leftover, "main.gz"}));

  writer.Kill();
  // The file is written again because the previous compression removed it.
  WriteFile(file, data);
  // Once the process is killed, its leftover goes with this compression, leaving only the new
  // copy.
  EXPECT_TRUE(Compress(file).empty());
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"main.gz"});
  EXPECT_TRUE(Inflate(ReadFile(dir.File("main.gz"))) == data);
}

}  // namespace
}  // namespace tarnby
