#include "testsupport/syslog_catcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"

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

enum { kPassed = 0, kFailed = 1, kCannotBuildMachine = 77 };

[[noreturn]] void FailInChild(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  _exit(kFailed);
}

std::string ErrnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Runs body in a child process that has a machine of its own: a private mount
// namespace with a tmpfs over /dev holding only /dev/null and, when with_log,
// a "foreign" system log socket bound at /dev/log, whose descriptor body gets
// (else -1). body reports a fault through FailInChild. Returns the child's
// exit code.
int OnOwnMachine(bool with_log, const std::function<void(int foreign)>& body) {
  pid_t child = fork();
  if (child < 0) return kFailed;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kCannotBuildMachine);
    // Programs are started with /dev/null as standard input; taken along from
    // this namespace (a mount of another namespace cannot be bound here).
    int null = open("/dev/null", O_PATH | O_CLOEXEC);
    if (null < 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      _exit(kCannotBuildMachine);
    int target = open("/dev/null", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (target < 0 || mount(("/proc/self/fd/" + std::to_string(null)).c_str(), "/dev/null",
                            nullptr, MS_BIND, nullptr) != 0)
      _exit(kCannotBuildMachine);
    close(target);
    close(null);
    int foreign = -1;
    if (with_log) {
      foreign = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      strcpy(address.sun_path, "/dev/log");
      if (bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        FailInChild(ErrnoText("binding the foreign /dev/log"));
    }
    try {
      body(foreign);
    } catch (const std::exception& e) {
      FailInChild(std::string("exception: ") + e.what());
    }
    _exit(kPassed);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kFailed;
  return WEXITSTATUS(status);
}

// A forked child that dies with the process that forked it, so that a failing
// test leaves nothing behind that holds the catcher's lock or blocks in syslog.
pid_t ForkTiedChild() {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(3);
  return child;
}

// The records waiting on a foreign socket, taken off it; waits up to wait for the first.
std::vector<SyslogRecord> Drain(int fd, std::chrono::milliseconds wait = {}) {
  std::vector<SyslogRecord> records;
  char buffer[2048];
  pollfd readable{fd, POLLIN, 0};
  if (wait.count() > 0) poll(&readable, 1, static_cast<int>(wait.count()));
  for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
    records.push_back(ParseSyslogRecord(std::string(buffer, static_cast<size_t>(n))));
  return records;
}

// On a machine that has its own /dev/log the catcher must not take it over.
TEST(SyslogCatcher, LeavesAnExistingDevLogAlone) {
  int result = OnOwnMachine(true, [](int foreign) {
    // The process talked to the foreign log before the catcher came.
    openlog("foreign-test", 0, LOG_USER);
    syslog(LOG_INFO, "before");
    if (Drain(foreign).empty()) FailInChild("foreign log got nothing");
    {
      std::string why_not;
      auto catcher = SyslogCatcher::Start(&why_not);
      if (!catcher) FailInChild(why_not);
      openlog("foreign-test", 0, LOG_USER);
      syslog(LOG_INFO, "during");
      if (!catcher->WaitForMessage("foreign-test", "during"))
        FailInChild("catcher missed the record");
      catcher->Sync();
      if (!Drain(foreign).empty()) FailInChild("record leaked to foreign");
    }
    struct stat st;
    if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode))
      FailInChild("foreign /dev/log is gone");
    syslog(LOG_INFO, "after");
    if (Drain(foreign).empty()) FailInChild("foreign log not back");
  });
  if (result == kCannotBuildMachine)
    GTEST_SKIP() << "cannot build a private /dev here (needs root and mount namespaces)";
  EXPECT_EQ(result, kPassed) << "see the child's message above";
}

// Whatever else runs on the machine and logs while a catcher listens (another
// test's daemons, another build's tests) must not reach it: only this process
// and what it starts afterwards do. The stranger is a process of the machine
// that was already running when the catcher came, as a concurrent test is;
// it logs all the time the catcher gathers its own records.
TEST(SyslogCatcher, CatchesNothingOfOtherProcessesOnTheMachine) {
  constexpr int kStrangerRecords = 200;
  for (bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "machine with a /dev/log" : "machine without a /dev/log");
    int result = OnOwnMachine(with_log, [&](int foreign) {
      int go[2];
      if (pipe2(go, O_CLOEXEC) != 0) FailInChild(ErrnoText("pipe"));
      pid_t stranger = ForkTiedChild();
      if (stranger < 0) FailInChild(ErrnoText("fork"));
      if (stranger == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        for (int i = 0; i < kStrangerRecords; ++i) {
          openlog("stranger", LOG_PID, LOG_USER);
          syslog(LOG_INFO, "stray %d", i);
          if (i % 10 == 9) closelog();  // connects afresh, as short-lived daemons do
        }
        _exit(0);
      }
      // The machine's log keeps reading, or the stranger would wait for it.
      std::atomic<bool> stranger_done{false};
      std::vector<SyslogRecord> machine_log;
      std::thread machine_logger;
      if (with_log) {
        machine_logger = std::thread([&] {
          while (!stranger_done) {
            std::vector<SyslogRecord> more = Drain(foreign, std::chrono::milliseconds(50));
            machine_log.insert(machine_log.end(), more.begin(), more.end());
          }
        });
      }

      std::string why_not;
      auto catcher = SyslogCatcher::Start(&why_not);
      if (!catcher) FailInChild(why_not);
      if (write(go[1], "g", 1) != 1) FailInChild(ErrnoText("waking the stranger"));
      openlog("isolated-self", LOG_PID, LOG_USER);
      syslog(LOG_INFO, "from the test");
      closelog();
      std::thread([] {
        openlog("isolated-thread", 0, LOG_USER);
        syslog(LOG_INFO, "from a later thread");
        closelog();
      }).join();
      pid_t forked = ForkTiedChild();
      if (forked == 0) {
        openlog("isolated-fork", 0, LOG_USER);
        syslog(LOG_INFO, "from a forked child");
        _exit(0);
      }
      // The way the tests start programs: posix_spawn of an executable.
      ChildProcess logger({"/usr/bin/logger", "-t", "isolated-spawn", "from a spawned program"});
      if (logger.ExitCode() != 0) FailInChild("logger failed");
      int forked_status = 0, stranger_status = 0;
      if (waitpid(forked, &forked_status, 0) != forked ||
          waitpid(stranger, &stranger_status, 0) != stranger || forked_status != 0 ||
          stranger_status != 0)
        FailInChild("a child did not end well");

      for (const char* ident :
           {"isolated-self", "isolated-thread", "isolated-fork", "isolated-spawn"})
        if (!catcher->WaitFor([&](const SyslogRecord& r) { return r.ident == ident; }))
          FailInChild(std::string("the catcher missed the record of ") + ident);
      catcher->Sync();
      int strays = 0;
      for (const SyslogRecord& r : catcher->Records()) strays += r.ident == "stranger";
      if (strays != 0)
        FailInChild("the catcher got " + std::to_string(strays) + " of " +
                    std::to_string(kStrangerRecords) + " records of another process");
      if (with_log) {
        stranger_done = true;
        machine_logger.join();
        std::vector<SyslogRecord> rest = Drain(foreign);
        machine_log.insert(machine_log.end(), rest.begin(), rest.end());
        // The stranger's records went where they belong, none of ours did.
        for (const SyslogRecord& r : machine_log)
          if (r.ident != "stranger") FailInChild("the machine's log got " + r.raw);
        if (machine_log.size() != kStrangerRecords)
          FailInChild("the machine's log got " + std::to_string(machine_log.size()) +
                      " of the stranger's " + std::to_string(kStrangerRecords) + " records");
      }
    });
    if (result == kCannotBuildMachine)
      GTEST_SKIP() << "cannot build a private /dev here (needs root and mount namespaces)";
    EXPECT_EQ(result, kPassed) << "see the child's message above";
  }
}

}  // namespace
}  // namespace tarnby::testing
