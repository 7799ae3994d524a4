#include "common/replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

void MakeOld(const std::string& path) {
  const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW)) << path;
}

TEST(ReplacementFileTest, CommitReplacesTheTargetAndAbandonedFilesGo) {
  TempDir dir;
  const std::string target = dir.File("main.gz");
  WriteFile(target, "old");
  int error = 0;
  {
    std::optional<ReplacementFile> file = ReplacementFile::Create(target, error);
    ASSERT_TRUE(file.has_value()) << error;
    const std::string name = std::filesystem::path(file->path()).filename();
    EXPECT_EQ(0u, name.rfind(".main.gz.tarnby." + std::to_string(getpid()) + ".", 0)) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    const int fd = file->ReleaseFd();
    ASSERT_EQ(3, write(fd, "new", 3));
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ(0, file->Commit());
  }
  EXPECT_EQ("new", ReadFile(target));
  {
    std::optional<ReplacementFile> abandoned = ReplacementFile::Create(target, error);
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_EQ(2u, Listing(dir.path()).size());
  }
  EXPECT_EQ(std::vector<std::string>{"main.gz"}, Listing(dir.path()));

  EXPECT_FALSE(ReplacementFile::Create(dir.File("missing/main.gz"), error).has_value());
  EXPECT_EQ(ENOENT, error);
}

// Only the target's own leftovers go; a file that merely looks like one stays, and
// so does a leftover a live writer may still hold.
TEST(ReplacementFileTest, OnlyStaleFilesOfTheTargetAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(getpid());
  const std::string target = dir.File("tarnby.cfg");
  WriteFile(target, "config");

  struct Case {
    std::string name;
    bool old;      // last written an hour ago
    bool removed;
  };
  const Case cases[] = {
      {".tarnby.cfg.tarnby." + dead + ".k3j9x0aa.tmp", false, true},  // crashed just now
      {".tarnby.cfg.tarnby." + dead + ".k3j9x0ab.tmp", true, true},
      {".tarnby.cfg.tarnby." + alive + ".k3j9x0ac.tmp", false, false},  // maybe not locked yet
      {".tarnby.cfg.tarnby." + alive + ".k3j9x0ad.tmp", true, true},    // a reused id
      {".tarnby.cfg." + dead + ".17.tmp", true, true},                  // the old unlocked form
      {".tarnby.cfg." + dead + ".17.tmp.x", true, false},
      {".tarnby.cfg." + dead + ".0.tmp", false, false},   // old form, not yet a minute old
      {".tarnby.cfg." + alive + ".3.tmp", true, false},   // old form of a live process
      {"tarnby.cfg.tarnby." + dead + ".k3j9x0ae.tmp", true, false},  // not hidden
      {".other.cfg.tarnby." + dead + ".k3j9x0af.tmp", true, false},  // another target
      {".tarnby.cfg.bak.tarnby." + dead + ".k3j9x0ag.tmp", true, false},
      {".tarnby.cfg.tarnby." + dead + ".k3j9x0ah.tmp.bak", true, false},
      {".tarnby.cfg.tarnby." + dead + ".K3J9X0AI.tmp", true, false},  // not our alphabet
      {".tarnby.cfg.tarnby." + dead + "..tmp", true, false},
      {".tarnby.cfg.tarnby.0.k3j9x0aj.tmp", true, false},
      {".tarnby.cfg.tarnby.x" + dead + ".k3j9x0ak.tmp", true, false},
      {".tarnby.cfg.tarnby99." + dead + ".tmp", true, false},
      {".tarnby.cfg.tarnby." + dead + ".tmp", true, false},
      {".tarnby.cfg.tmp", true, false},
      {".tarnby.cfg", true, false},
  };
  for (const Case& c : cases) {
    WriteFile(dir.File(c.name), "leftover");
    if (c.old) MakeOld(dir.File(c.name));
  }
  // Shaped like a leftover but no plain file, or held by a live writer.
  const std::string as_dir = ".tarnby.cfg.tarnby." + dead + ".d0000000.tmp";
  const std::string as_link = ".tarnby.cfg.tarnby." + dead + ".l0000000.tmp";
  const std::string as_fifo = ".tarnby.cfg.tarnby." + dead + ".f0000000.tmp";
  const std::string held = ".tarnby.cfg.tarnby." + dead + ".h0000000.tmp";
  ASSERT_EQ(0, mkdir(dir.File(as_dir).c_str(), 0755));
  WriteFile(dir.File("link-target"), "keep");
  ASSERT_EQ(0, symlink("link-target", dir.File(as_link).c_str()));
  ASSERT_EQ(0, mkfifo(dir.File(as_fifo).c_str(), 0644));
  WriteFile(dir.File(held), "being written");
  for (const std::string& name : {as_dir, as_link, as_fifo, held}) MakeOld(dir.File(name));
  const int held_fd = open(dir.File(held).c_str(), O_WRONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(0, fcntl(held_fd, F_OFD_SETLK, &lock));

  RemoveStaleReplacementFiles(target);

  for (const Case& c : cases) EXPECT_EQ(!c.removed, FileExists(dir.File(c.name))) << c.name;
  for (const std::string& name : {as_dir, as_link, as_fifo, held})
    EXPECT_TRUE(FileExists(dir.File(name))) << name;
  EXPECT_EQ("keep", ReadFile(dir.File("link-target")));
  EXPECT_EQ("config", ReadFile(target));

  close(held_fd);  // the writer is gone: now its file is a leftover
  RemoveStaleReplacementFiles(target);
  EXPECT_FALSE(FileExists(dir.File(held)));
}

}  // namespace
}  // namespace tarnby
