/*
 * Tests the whole-file read and the crash-safe replace against real files in a temporary
 * directory. They cover missing paths, kept permission bits, the umask on new files, symlink
 * targets and a directory in the way. They also cover whole reads while another thread keeps
 * replacing the file, the removal of a killed writer's leftover, and the in-place fallback. The
 * fallback test forks a child that runs as "nobody" and reports back through a pipe. Listing
 * returns sorted names, so whole directory contents can be compared with a literal vector.
 */
#include "config/atomic_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "testsupport/config_fixture.h"
#include "testsupport/stalled_writer.h"

namespace tarnby {
namespace {

using testing::ReadFile;
using testing::StatOf;
using testing::TempDir;
using testing::WriteFile;

// Sorted, because directory order is unspecified; the iterator never yields "." or "..".
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "plain/below" lies under a regular file, so opening it fails with ENOTDIR, which also counts as
// no file; the last read shows that an embedded NUL byte comes back intact.
TEST(ReadWholeFile, MissingFileIsNoFile) {
  TempDir dir;
  EXPECT_FALSE(ReadWholeFile(dir.File("absent")).has_value());
  WriteFile(dir.File("plain"), "");
  EXPECT_FALSE(ReadWholeFile(dir.File("plain/below")).has_value());
  WriteFile(dir.File("f"), std::string("a\0b", 3));
  EXPECT_EQ(std::string("a\0b", 3), ReadWholeFile(dir.File("f")).value());
}

// A listing holding only "cfg" shows that the temporary file was renamed over the target and
// nothing else was left behind.
TEST(ReplaceWholeFile, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("cfg");
  WriteFile(path, "old");
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  ReplaceWholeFile(path, "new");
  EXPECT_EQ("new", ReadFile(path));
  EXPECT_EQ(0640u, StatOf(path).st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{"cfg"}, Listing(dir.path()));
}

TEST(ReplaceWholeFile, NewFileFollowsTheUmask) {
  TempDir dir;
  // The umask is process-wide, so it is restored before any check; 0666 less 027 gives 0640.
  const mode_t old_mask = umask(027);
  ReplaceWholeFile(dir.File("cfg"), "x");
  umask(old_mask);
  EXPECT_EQ(0640u, StatOf(dir.File("cfg")).st_mode & 07777);
}

// The link text is relative, so it is resolved from the link's directory; listing "real" shows
// that the temporary file was made beside the target, not beside the link.
TEST(ReplaceWholeFile, SymlinkStaysAndItsTargetIsReplaced) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("real").c_str(), 0755));
  WriteFile(dir.File("real/target.cfg"), "old");
  ASSERT_EQ(0, symlink("real/target.cfg", dir.File("link.cfg").c_str()));
  ReplaceWholeFile(dir.File("link.cfg"), "new");
  EXPECT_TRUE(S_ISLNK(StatOf(dir.File("link.cfg")).st_mode));
  EXPECT_EQ("new", ReadFile(dir.File("real/target.cfg")));
  EXPECT_EQ(std::vector<std::string>{"target.cfg"}, Listing(dir.File("real")));

  // The link points nowhere yet, so the followed path ends at real/fresh.cfg, which the write then
  // creates.
  ASSERT_EQ(0, symlink("real/fresh.cfg", dir.File("dangling.cfg").c_str()));
  ReplaceWholeFile(dir.File("dangling.cfg"), "created");
  EXPECT_EQ("created", ReadFile(dir.File("real/fresh.cfg")));
}

TEST(ReplaceWholeFile, DirectoryInTheWayIsACreateError) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("cfg").c_str(), 0755));
  try {
    ReplaceWholeFile(dir.File("cfg"), "x");
    FAIL() << "no error";
  } catch (const FileCreateError& e) {
    // The message names the path as the caller passed it, followed by the text for EISDIR.
    EXPECT_EQ("Cannot create file \"" + dir.File("cfg") + "\". Is a directory", e.Message());
  }
}

// A reader never sees a half-written file: every read is one of the two versions.
TEST(ReplaceWholeFile, ConcurrentReaderSeesOldOrNewWhole) {
  TempDir dir;
  const std::string path = dir.File("cfg");
  // The two contents have different lengths, so a read that mixes or cuts them matches neither;
  // value_or("") counts a read that finds no file as torn too.
  const std::string a(200000, 'a'), b(150000, 'b');
  ReplaceWholeFile(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = ReadWholeFile(path).value_or("");
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  // Forty alternating replacements; the first, at i = 0, writes b.
  for (int i = 0; i < 40; ++i) ReplaceWholeFile(path, i % 2 ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(0, torn.load()) << "of " << reads.load() << " reads";
}

// A writer killed mid-write leaves its temporary file; the next write of the same
// file removes it, but never the file of a writer that is still alive.
TEST(ReplaceWholeFile, NextWriteRemovesWhatAKilledWriterLeft) {
  TempDir dir;
  const std::string path = dir.File("tarnby.cfg");
  WriteFile(path, "old");
  // The 1 MiB write is expected to hang after 65536 bytes, which the size check below confirms
  // while its temporary file is still open and locked.
  testing::StalledWriter writer([&] { ReplaceWholeFile(path, std::string(1 << 20, 'x')); },
                                65536);
  ASSERT_TRUE(writer.WaitStalled());
  std::vector<std::string> names = Listing(dir.path());
  ASSERT_EQ(2u, names.size());
  // The leftover starts with '.', so it sorts before "tarnby.cfg".
  const std::string leftover = names[0];
  EXPECT_EQ(0u, leftover.rfind(".tarnby.cfg.tarnby." + std::to_string(writer.pid()) + ".", 0))
      << leftover;
  EXPECT_EQ(65536, StatOf(dir.File(leftover)).st_size);

  // The stalled writer still holds its lock, so this write must leave that file in place.
  ReplaceWholeFile(path, "while the other writer hangs");
  EXPECT_EQ((std::vector<std::string>{leftover, "tarnby.cfg"}), Listing(dir.path()));

  // Killing the writer releases its lock, so the next write treats the file as a leftover and
  // removes it.
  writer.Kill();
  ReplaceWholeFile(path, "after the crash");
  EXPECT_EQ(std::vector<std::string>{"tarnby.cfg"}, Listing(dir.path()));
  EXPECT_EQ("after the crash", ReadFile(path));
}

// Runs write in a child process as "nobody" (root may write anywhere) and returns
// what it reported: each unsafe-write report, then "ok" or the error's message.
std::vector<std::string> WriteAsNobody(const std::function<void()>& write) {
  // Falls back to 65534 when the system has no "nobody" entry.
  const struct passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  const pid_t child = fork();
  // In the child, the handler collects reports into a string sent through the pipe at the end;
  // _exit skips the test framework's teardown in the forked copy.
  if (child == 0) {
    close(fds[0]);
    std::string out;
    SetUnsafeWriteHandler([&](const std::string& message) { out += message + '\n'; });
    // The group must change first, because after giving up root the process could no longer call
    // setgid.
    if (setgid(gid) != 0 || setuid(uid) != 0) {
      out += "cannot become nobody\n";
    } else {
      try {
        write();
        out += "ok\n";
      } catch (const Error& e) {
        out += e.Message() + '\n';
      }
    }
    [[maybe_unused]] ssize_t ignored = ::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes only when the child exits, since the parent closed its
  // own write end above.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> lines;
  // Splits the output on '\n'; each line the child sent ends with one.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  return lines;
}

// A directory its writer may not change leaves no room for a temporary file: a
// writable file is then rewritten in place, and that is reported as not crash-safe.
TEST(ReplaceWholeFile, UnwritableDirectoryFallsBackToAnInPlaceWrite) {
  // Only root can switch to "nobody", so other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as \"nobody\"";
  TempDir dir;  // 0755, owned by root
  const std::string writable = dir.File("open.cfg"), locked = dir.File("locked.cfg");
  WriteFile(writable, "old text, longer than the new");
  WriteFile(locked, "old");
  ASSERT_EQ(0, chmod(writable.c_str(), 0666));
  ASSERT_EQ(0, chmod(locked.c_str(), 0644));
  // The inode shows that the same file was rewritten, not replaced by a rename.
  const ino_t inode = StatOf(writable).st_ino;

  EXPECT_EQ((std::vector<std::string>{
                "Rewrote \"" + writable + "\" in place, which is not crash-safe: no temporary " +
                    "file can be created in \"" + dir.path() + "\" (Permission denied)",
                "ok"}),
            WriteAsNobody([&] { ReplaceWholeFile(writable, "new"); }));
  EXPECT_EQ("new", ReadFile(writable));
  EXPECT_EQ(inode, StatOf(writable).st_ino);
  EXPECT_EQ(0666u, StatOf(writable).st_mode & 07777);

  // Neither the directory nor the file: an error as before, nothing touched.
  EXPECT_EQ(std::vector<std::string>{"Cannot create file \"" + locked + "\". Permission denied"},
            WriteAsNobody([&] { ReplaceWholeFile(locked, "new"); }));
  // "nobody" can open neither the root-owned 0644 file nor the directory, so the open error is
  // raised and no file changes or appears.
  EXPECT_EQ("old", ReadFile(locked));
  EXPECT_EQ((std::vector<std::string>{"locked.cfg", "open.cfg"}), Listing(dir.path()));
}

}  // namespace
}  // namespace tarnby
