#include "config/ini_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "config/atomic_file.h"
#include "testsupport/config_fixture.h"
#include "testsupport/child_process.h"

namespace tarnby {
namespace {

using testing::StatOf;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

std::string ValueOf(const std::string& path, std::string_view section = "S",
                    std::string_view key = "v") {
  return std::string(ReadIniSnapshot(path)->FindValue(section, key).value_or("(none)"));
}

// Truncates and writes in place, keeping the inode, as an editor or the
// fallback for an unwritable directory does.
void WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
}

void SetModified(const std::string& path, const struct timespec& modified) {
  const struct timespec times[2] = {modified, modified};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST(IniCacheTest, UnchangedFileIsParsedOnceAndShared) {
  TempDir dir;
  const std::string path = dir.File("tarnby.cfg");
  WriteFile(path, "[S]\nv=1\n");
  const uint64_t parses = IniParseCount();
  const std::shared_ptr<const IniSnapshot> first = ReadIniSnapshot(path);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(first.get(), ReadIniSnapshot(path).get());
  EXPECT_EQ(1u, IniParseCount() - parses);
  EXPECT_EQ("1", ValueOf(path));
}

TEST(IniCacheTest, MissingFileIsEmptyAndAnUnreadableOneAnError) {
  TempDir dir;
  EXPECT_TRUE(ReadIniSnapshot(dir.File("absent"))->SectionNames().empty());
  WriteFile(dir.File("plain"), "");
  EXPECT_TRUE(ReadIniSnapshot(dir.File("plain/below"))->SectionNames().empty());
  try {
    ReadIniSnapshot(dir.path());
    FAIL() << "a directory read as a file";
  } catch (const FileOpenError& e) {
    EXPECT_EQ("Cannot open file \"" + dir.path() + "\". Is a directory", e.Message());
  }
}

// Every way a file can change shows at the next read, also when the change keeps
// the size and the modification time, and when the cached parse was long trusted.
TEST(IniCacheTest, EveryChangeIsSeenByTheNextRead) {
  TempDir dir;
  const std::string before = "[S]\nv=old\n", after = "[S]\nv=new\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    const char* value_after = "new";
  };
  const Case cases[] = {
      {"crash-safe rewrite, same size and time",
       [&](const std::string& path) {
         const struct timespec modified = StatOf(path).st_mtim;
         ReplaceWholeFile(path, after);
         SetModified(path, modified);
       }},
      {"in-place rewrite, same size and time",
       [&](const std::string& path) {
         const struct timespec modified = StatOf(path).st_mtim;
         WriteInPlace(path, after);
         SetModified(path, modified);
       }},
      {"in-place rewrite, same size", [&](const std::string& path) { WriteInPlace(path, after); }},
      {"in-place rewrite, new size",
       [&](const std::string& path) { WriteInPlace(path, "[S]\nv=new\n\n"); }},
      {"removed", [&](const std::string& path) { unlink(path.c_str()); }, "(none)"},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(dir.File(std::to_string(i) + ".cfg"));
    WriteFile(paths.back(), before);
  }
  // Long enough after the last write that a parse of these files is trusted by
  // their version alone (file times may have whole seconds only).
  const auto written = std::chrono::system_clock::now();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return std::chrono::system_clock::now() - written > 2100ms; }));

  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ("old", ValueOf(paths[i]));
    EXPECT_EQ("old", ValueOf(paths[i]));
    cases[i].change(paths[i]);
    EXPECT_EQ(cases[i].value_after, ValueOf(paths[i]));
  }
}

// Writes at once after a read usually fall in the same tick of the file clock,
// so the version stays the same; the content still tells.
TEST(IniCacheTest, SameSizeRewriteWithinOneClockTickIsSeen) {
  TempDir dir;
  const std::string path = dir.File("tarnby.cfg");
  WriteFile(path, "[S]\nv=0\n");
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(std::to_string(i - 1), ValueOf(path));
    WriteInPlace(path, "[S]\nv=" + std::to_string(i % 10) + "\n");
    EXPECT_EQ(std::to_string(i % 10), ValueOf(path)) << "write " << i;
    WriteInPlace(path, "[S]\nv=" + std::to_string(i) + "\n");
  }
}

// Readers on several threads (the remote service's connections) while the file is
// rewritten: each sees whole versions, never an older one after a newer one, and
// the last one once the writer is done.
TEST(IniCacheTest, ConcurrentReadersSeeWholeVersionsInOrder) {
  TempDir dir;
  const std::string path = dir.File("tarnby.cfg");
  auto text = [](int generation) {
    char value[16];
    snprintf(value, sizeof value, "%06d", generation);
    return std::string("[Defaults]\nBackupDir=/b/\n[S]\nv=") + value + "\n";
  };
  constexpr int kVersions = 150;
  ReplaceWholeFile(path, text(0));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      for (bool final_read = false; !final_read;) {
        final_read = done;
        const std::string value = ValueOf(path);
        int seen = -1;
        std::from_chars(value.data(), value.data() + value.size(), seen);
        if (seen < last || seen > kVersions || (final_read && seen != kVersions)) ++bad;
        last = seen;
      }
    });
  }
  for (int generation = 1; generation <= kVersions; ++generation)
    ReplaceWholeFile(path, text(generation));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
}  // namespace tarnby
