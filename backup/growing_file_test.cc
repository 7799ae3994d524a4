/*
 * Tests FollowGrowingFile, which reads a file while another thread is still writing it. Following
 * starts the writer on its own thread, follows the path on the test thread, and records the bytes
 * read, any GrowingFileError message and whether the follow reported completion. The writer sets
 * `finished` when it is done, and the follower polls that flag as its "writer has finished"
 * predicate. The cases cover growth in pieces with pauses, a file changed under the reader, a file
 * that never appears, and a stop request during a wait.
 */
#include "backup/growing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// Deterministic lowercase letters, so the same size and seed always give the same content.
std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>('a' + random() % 26);
  return data;
}

// write may accept fewer bytes than asked, so this loops until every byte is out; a failed write
// records the assertion and returns from WriteAll only.
void WriteAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// Follows path on the test thread while writer runs on another; finished is what the
// follower asks about the writer, set by the writer itself when it is done.
struct Following {
  // Touched only by the follower callback on the test thread; read_size mirrors its length so the
  // writer thread can poll progress without a data race.
  std::string read;
  std::atomic<size_t> read_size{0};
  std::atomic<bool> finished{false};
  std::string error;
  // FollowGrowingFile's return value; it stays false when the follow threw or was stopped.
  bool complete = false;

  void Follow(const std::string& path, const std::function<void(Following&)>& writer,
              const FollowSettings& settings = {}, std::stop_token stop = {}) {
    // The lambda captures this by reference, so the struct must live until the join below.
    std::thread writing([&] { writer(*this); });
    try {
      complete = FollowGrowingFile(
          path, [&] { return finished.load(); },
          [&](const char* data, size_t size) {
            read.append(data, size);
            read_size = read.size();
          },
          stop, settings);
    } catch (const GrowingFileError& e) {
      error = e.Message();
    }
    // Joined after the catch too, so the writer has finished before the caller inspects the fields
    // or the object goes away.
    writing.join();
  }
};

TEST(GrowingFileTest, ReadsEverythingAWriterAddsInPiecesWithPauses) {
  struct Case {
    const char* name;
    std::chrono::milliseconds appears_after;
    int pieces;
    size_t chunk_size;  // the follower's reads
  };
  // 4096-byte reads against pieces of up to 200000 bytes force several reads per piece; the 300 ms
  // case makes the follower wait for the file to be created; zero pieces checks that an empty file
  // still completes.
  const Case cases[] = {
      {"pieces with pauses", 0ms, 25, size_t{1} << 20},
      {"reads smaller than the pieces", 0ms, 10, 4096},
      {"file appears late", 300ms, 5, size_t{1} << 20},
      {"writer writes nothing", 0ms, 0, size_t{1} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("backup.fbk");
    std::string written;
    Following run;
    FollowSettings settings;
    settings.chunk_size = c.chunk_size;
    run.Follow(
        path,
        [&](Following& r) {
          std::this_thread::sleep_for(c.appears_after);
          // O_EXCL makes the open fail if the file already exists, so every case writes a fresh
          // file.
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          ASSERT_GE(fd, 0);
          std::mt19937 random(7);
          for (int i = 0; i < c.pieces; ++i) {
            // Piece sizes run from 1 to 200000 bytes from the fixed seed 7, and each piece's
            // content is seeded by its index.
            const std::string piece = Bytes(1 + random() % 200000, static_cast<unsigned>(i));
            WriteAll(fd, piece);
            written += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
          }
          close(fd);
          // Set only after close, so every byte is in the file by the time the predicate reports
          // the writer as done.
          r.finished = true;
        },
        settings);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.complete);
    EXPECT_EQ(run.read.size(), written.size());
    // Compared with == under EXPECT_TRUE, so a failure does not print megabytes of contents.
    EXPECT_TRUE(run.read == written);
  }
}

// Reading on after the file lost data or changed identity would join two contents into
// one corrupt stream; the follower must stop with an error instead.
TEST(GrowingFileTest, FileChangedUnderTheReaderIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, int fd)> change;
    const char* error;  // with %s for the path
  };
  const Case cases[] = {
      {"truncated", [](const std::string&, int fd) { ASSERT_EQ(ftruncate(fd, 10), 0); },
       "\"%s\" shrank to 10 bytes after 100000 bytes had been read; its writer truncated it"},
      {"removed", [](const std::string& path, int) { ASSERT_EQ(unlink(path.c_str()), 0); },
       "\"%s\" was removed while it was being read"},
      {"replaced",
       [](const std::string& path, int) {
         testing::WriteFile(path + ".new", Bytes(200000, 3));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "\"%s\" was replaced by another file while it was being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("backup.fbk");
    Following run;
    run.Follow(path, [&](Following& r) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      WriteAll(fd, Bytes(100000, 1));
      // The change happens only after the follower has consumed all 100000 bytes, which is why the
      // truncation message reports 100000 bytes read.
      EXPECT_TRUE(WaitUntil([&] { return r.read_size.load() == 100000; }));
      // The writer never sets finished, so the follow can end only through the error it detects.
      c.change(path, fd);
      close(fd);
      // The writer goes on as if nothing happened; the reader must not.
    });
    // Format fills the case's %s with the path.
    EXPECT_EQ(run.error, Format(c.error, path.c_str()));
    EXPECT_FALSE(run.complete);
  }
}

TEST(GrowingFileTest, FileThatNeverAppearsIsAnError) {
  TempDir dir;
  const std::string path = dir.File("backup.fbk");
  {
    Following run;
    // The writer finishes at once without creating the file, so the follower must report that it
    // gave up because the writer is done.
    run.Follow(path, [](Following& r) { r.finished = true; });
    EXPECT_EQ(run.error, "\"" + path + "\" does not exist, and its writer has finished");
  }
  {
    FollowSettings settings;
    settings.appear_timeout = 300ms;
    Following run;
    // This writer never sets finished, so only the 300 ms appear timeout can end the wait.
    run.Follow(
        path, [](Following&) {}, settings);
    EXPECT_EQ(run.error, "\"" + path + "\" did not appear within 300 ms");
  }
}

// A stop request ends the wait at once, long before the next look would.
TEST(GrowingFileTest, StopRequestEndsTheWait) {
  // The false case makes the follower wait for the file to appear; the true case makes it wait for
  // more data after reading the four bytes.
  for (bool file_exists : {false, true}) {
    SCOPED_TRACE(file_exists ? "waiting for data" : "waiting for the file");
    TempDir dir;
    const std::string path = dir.File("backup.fbk");
    if (file_exists) testing::WriteFile(path, "some");
    FollowSettings settings;
    // Both waits last an hour, so only the stop request can end the follow within the time bound.
    settings.appear_timeout = std::chrono::hours(1);
    settings.recheck_interval = std::chrono::hours(1);
    std::stop_source stop;
    Following run;
    const auto start = std::chrono::steady_clock::now();
    run.Follow(
        path,
        [&](Following& r) {
          if (file_exists) {
            EXPECT_TRUE(WaitUntil([&] { return r.read_size.load() == 4; }));
          }
          // The follower may or may not be asleep by now; either way it must stop.
          std::this_thread::sleep_for(200ms);
          stop.request_stop();
        },
        settings, stop.get_token());
    // A stop is neither an error nor a completion.
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(run.complete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kWaitBound);
  }
}

}  // namespace
}  // namespace tarnby
