// "tarnby --now -v" against the real server: the live progress line goes to a terminal
// and nowhere else, and the entry's summary line to both.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"

namespace tarnby::testing {
namespace {

using namespace std::chrono_literals;

class RunNowFirebirdTest : public FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("TARNBY_FBCLIENT");  // the installed client library
    // A backup that takes long enough for a few progress lines.
    CreateDatabase(dir().File("db.fdb"), 150000);
    WriteFile(config_, "[Defaults]\nBackupDir=" + dir().path() +
                           "\n[e]\nPath=" + dir().File("db.fdb") +
                           "\nUserName=SYSDBA\nPassword=" + password() + "\nCompress=1\n");
  }

  TempDir config_dir_;
  std::string config_ = config_dir_.File("tarnby.cfg");
};

TEST_F(RunNowFirebirdTest, ProgressLineOnlyOnATerminal) {
  struct Case {
    bool terminal;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal ? "terminal" : "file");
    const std::string command = std::string(TARNBY_BINARY) + " --now -v -c " + config_;
    std::string err;
    if (c.terminal) {
      // script(1) runs the command on a pseudo-terminal and keeps what it showed.
      const std::string typescript = config_dir_.File("typescript");
      ChildProcess script({"/usr/bin/script", "-qec", command, typescript}, config_dir_.File("out"),
                          config_dir_.File("err"));
      ASSERT_EQ(script.ExitCode(120s), 0) << ReadFile(config_dir_.File("err"));
      err = ReadFile(typescript);
    } else {
      ChildProcess tarnby({TARNBY_BINARY, "--now", "-v", "-c", config_}, config_dir_.File("out"),
                          config_dir_.File("err"));
      ASSERT_EQ(tarnby.ExitCode(120s), 0) << ReadFile(config_dir_.File("err"));
      err = ReadFile(config_dir_.File("err"));
    }
    EXPECT_EQ(err.find("\r\033[KEntry \"e\": ") != std::string::npos, c.terminal) << err;
    EXPECT_EQ(err.find("\033[K") != std::string::npos, c.terminal) << err;
    EXPECT_NE(err.find("[Info] Backup of entry \"e\": "), std::string::npos) << err;
    EXPECT_TRUE(FileExists(dir().File("e.gz")));
    unlink(dir().File("e.gz").c_str());
  }
}

}  // namespace
}  // namespace tarnby::testing
