#include "testsupport/syslog_catcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace tarnby::testing {
namespace {

std::string UniqueIdent(const char* base) { return std::string(base) + "-" + std::to_string(getpid()); }

TEST(ParseSyslogRecord, SplitsWhatTheCLibrarySends) {
  struct Case {
    std::string datagram;
    int priority, facility, severity;
    std::string timestamp, ident;
    int pid;
    std::string message;
  } cases[] = {
      {"<14>Mar  5 07:04:09 Tarnby backup scheduler: [Info] done", 14, LOG_USER, LOG_INFO,
       "Mar  5 07:04:09", "Tarnby backup scheduler", 0, "[Info] done"},
      {"<11>Dec 15 17:04:09 prog[4711]: a: b\n", 11, LOG_USER, LOG_ERR, "Dec 15 17:04:09", "prog",
       4711, "a: b"},
      {"<13>Mar  5 07:04:09 : no ident", 13, LOG_USER, LOG_NOTICE, "Mar  5 07:04:09", "", 0,
       "no ident"},
      {"<165>Jan  1 00:00:00 x: y", 165, LOG_LOCAL4, LOG_NOTICE, "Jan  1 00:00:00", "x", 0, "y"},
      {"no header at all", -1, 0, 0, "", "", 0, "no header at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    SyslogRecord r = ParseSyslogRecord(c.datagram);
    EXPECT_EQ(r.priority, c.priority);
    EXPECT_EQ(r.facility, c.facility);
    EXPECT_EQ(r.severity, c.severity);
    EXPECT_EQ(r.timestamp, c.timestamp);
    EXPECT_EQ(r.ident, c.ident);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.raw, c.datagram);
  }
}

// The C library stays connected to the socket of the first catcher; the
// second one must still get what is written after it started.
TEST(SyslogCatcher, CatchesThisProcessAcrossSuccessiveCatchers) {
  std::string ident = UniqueIdent("catcher-self");
  for (int round = 0; round < 3; ++round) {
    std::string why_not;
    auto catcher = SyslogCatcher::Start(&why_not);
    if (!catcher) GTEST_SKIP() << why_not;
    openlog(ident.c_str(), LOG_PID, LOG_USER);
    syslog(LOG_WARNING, "round %d", round);
    closelog();
    auto record = catcher->WaitForMessage(ident, "round " + std::to_string(round));
    ASSERT_TRUE(record) << "round " << round;
    EXPECT_EQ(record->priority, LOG_USER | LOG_WARNING);
    EXPECT_EQ(record->pid, getpid());
    catcher->Sync();
    EXPECT_EQ(catcher->Records().size(), 1u);  // nothing of earlier rounds
  }
  // Written with no catcher listening: must not block or crash.
  syslog(LOG_USER | LOG_INFO, "into the void");
}

TEST(SyslogCatcher, CatchesChildProcesses) {
  std::string why_not;
  auto catcher = SyslogCatcher::Start(&why_not);
  if (!catcher) GTEST_SKIP() << why_not;
  std::string ident = UniqueIdent("catcher-child");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Start afresh, as an exec'd program would, by path.
    closelog();
    openlog(ident.c_str(), 0, LOG_DAEMON);
    syslog(LOG_ERR, "from the child %s", "100%");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto record = catcher->WaitForMessage(ident, "from the child 100%");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->facility, LOG_DAEMON);
  EXPECT_EQ(record->severity, LOG_ERR);
}

// Test processes run side by side; the second catcher waits for the first.
TEST(SyslogCatcher, SecondProcessWaitsForTheFirst) {
  int go[2], acquired[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(acquired, O_CLOEXEC), 0);
  pid_t child = fork();  // before any catcher thread exists here
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    std::string why_not;
    auto catcher = SyslogCatcher::Start(&why_not);
    if (write(acquired[1], catcher ? "y" : "n", 1) != 1) _exit(3);
    catcher.reset();  // _exit runs no destructors
    _exit(0);
  }
  std::string why_not;
  auto catcher = SyslogCatcher::Start(&why_not);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  if (!catcher) {
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << why_not;
  }
  pollfd waiting{acquired[0], POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the child got the catcher while this one held it";
  catcher.reset();
  ASSERT_EQ(poll(&waiting, 1, 20000), 1) << "the child never got the catcher";
  char answer = 0;
  ASSERT_EQ(read(acquired[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {go[0], go[1], acquired[0], acquired[1]}) close(fd);
}

// On a machine that has its own /dev/log the catcher must not take it over.
// A child process builds such a machine in a namespace of its own: a tmpfs over
// /dev holding a "foreign" syslog socket.
TEST(SyslogCatcher, LeavesAnExistingDevLogAlone) {
  enum { kPassed = 0, kCannotBuildMachine = 77 };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fail = [](const char* what) {
      fprintf(stderr, "LeavesAnExistingDevLogAlone: %s (%s)\n", what, strerror(errno));
      _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      _exit(kCannotBuildMachine);
    int foreign = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      fail("binding the foreign /dev/log");
    // The process talked to the foreign log before the catcher came.
    openlog("foreign-test", 0, LOG_USER);
    syslog(LOG_INFO, "before");
    char buffer[512];
    if (recv(foreign, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) fail("foreign log got nothing");
    {
      std::string why_not;
      auto catcher = SyslogCatcher::Start(&why_not);
      if (!catcher) fail(why_not.c_str());
      openlog("foreign-test", 0, LOG_USER);
      syslog(LOG_INFO, "during");
      if (!catcher->WaitForMessage("foreign-test", "during")) fail("catcher missed the record");
      catcher->Sync();
      if (recv(foreign, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) fail("record leaked to foreign");
    }
    struct stat st;
    if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode)) fail("foreign /dev/log is gone");
    syslog(LOG_INFO, "after");
    if (recv(foreign, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) fail("foreign log not back");
    _exit(kPassed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotBuildMachine)
    GTEST_SKIP() << "cannot build a private /dev here (needs root and mount namespaces)";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << "see the child's message above";
}

}  // namespace
}  // namespace tarnby::testing
