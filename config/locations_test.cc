/*
 * Checks the locations unit: the "-c"/"-p" command-line scan, the default paths chosen by the real
 * uid, and how HOME becomes a directory. Each case reruns start-up through StartWithArgs with its
 * own argument list. The fixture's TearDown restarts with no arguments, so later tests see the
 * defaults again. Tests that need root skip themselves otherwise, and the real-uid test does its
 * uid change in a forked child so the test process keeps its own uid.
 */
#include "config/locations.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "testsupport/config_fixture.h"

namespace tarnby {
namespace {

using testing::StartWithArgs;

// Sets HOME (or unsets it for nullopt) for one test and puts it back afterwards.
class ScopedHome {
 public:
  // The old value is saved before HOME changes; old_ stays empty when HOME was unset, so the
  // destructor unsets HOME again rather than setting it to an empty string.
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = getenv("HOME")) old_ = old;
    if (value)
      setenv("HOME", value->c_str(), 1);
    else
      unsetenv("HOME");
  }
  ~ScopedHome() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

class LocationsTest : public ::testing::Test {
 protected:
  // The getters recompute from the start-up state on every call, so an override left by one test
  // would leak into the next without this restart.
  void TearDown() override { StartWithArgs({}); }
};

// Mirrors the getters' fallback, so the expectations hold whether the suite runs as root or not.
std::string DefaultConfig() {
  return getuid() == 0 ? "/etc/tarnby.cfg" : GetHomeDir() + ".tarnby.cfg";
}
std::string DefaultPid() {
  return getuid() == 0 ? "/var/run/tarnby.pid" : GetHomeDir() + ".tarnby.pid";
}

TEST_F(LocationsTest, CommandLineScan) {
  // Cases worth noting: a "-c" with no value leaves the default, "-C" and "--c" are not the
  // switch, "-c -p x" takes "-p" literally as the file name, and a trailing "-p" without a value
  // leaves the default even after an earlier "-p p".
  const struct {
    std::vector<std::string> args;
    std::string config, pid;  // "" means the default location
  } cases[] = {
      {{}, "", ""},
      {{"-c", "/srv/b.cfg"}, "/srv/b.cfg", ""},
      {{"-c"}, "", ""},
      {{"-c", "a", "-c", "b"}, "b", ""},
      {{"-p", "rel.pid"}, "", "rel.pid"},
      {{"-C", "x"}, "", ""},
      {{"--c", "x"}, "", ""},
      {{"-c", "-p", "x"}, "-p", ""},
      {{"-m", "-p", "p", "-c", "c", "-l", "3070"}, "c", "p"},
      {{"-p", "p", "-p"}, "", ""},
  };
  for (const auto& c : cases) {
    StartWithArgs(c.args);
    // The argument list is attached to each failure, since the loop otherwise hides which case
    // failed.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.config.empty() ? DefaultConfig() : c.config, GetConfigFileName()) << shown;
    EXPECT_EQ(c.pid.empty() ? DefaultPid() : c.pid, GetPIDFileName()) << shown;
  }
}

TEST_F(LocationsTest, HomeDirAlwaysEndsInSlash) {
  const struct {
    std::optional<std::string> home;
    std::string dir;
  } cases[] = {
      {"/home/ops", "/home/ops/"},
      {"/home/ops/", "/home/ops/"},
      {"", "/"},
      {std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    // The guard lives for one loop pass only, so HOME is restored before the next case sets its
    // own.
    ScopedHome home(c.home);
    EXPECT_EQ(c.dir, GetHomeDir()) << c.home.value_or("(unset)");
  }
  EXPECT_EQ("/tmp/", GetDefaultBackupDir());
}

TEST_F(LocationsTest, SuperuserUsesSystemPaths) {
  // getuid is the real uid; the getters decide by it, so a set-uid run would not qualify.
  if (getuid() != 0) GTEST_SKIP() << "needs real uid 0";
  StartWithArgs({});
  EXPECT_EQ("/etc/tarnby.cfg", GetConfigFileName());
  EXPECT_EQ("/var/run/tarnby.pid", GetPIDFileName());
}

// In a child whose real uid is not 0 (the effective one still is): the locations
// follow the real uid, so they lie in HOME.
TEST_F(LocationsTest, RealUidDecidesNotEffective) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to change the real uid";
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  // The uid change happens in a child so the test process keeps real uid 0. Expectations inside
  // the child would not reach gtest, so the child sends its result through the pipe instead.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    setenv("HOME", "/home/ops", 1);
    // Sets the real uid to 65534 and keeps effective and saved at 0. Exit code 2 marks a failed
    // switch and 3 a short write, so the parent's status check shows which step failed.
    if (setresuid(65534, 0, 0) != 0) _exit(2);
    const std::string seen = GetConfigFileName() + "|" + GetPIDFileName();
    const bool ok = write(pipe_fds[1], seen.data(), seen.size()) ==
                    static_cast<ssize_t>(seen.size());
    _exit(ok ? 0 : 3);
  }
  close(pipe_fds[1]);
  std::string seen;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) seen.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("/home/ops/.tarnby.cfg|/home/ops/.tarnby.pid", seen);
}

}  // namespace
}  // namespace tarnby
