#include "remote/command_set.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sqlite_db.h"
#include "remote/daemon_control.h"
#include "testsupport/child_process.h"
#include "testsupport/config_fixture.h"
#include "testsupport/syslog_catcher.h"
#include "testsupport/tcp_client.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::TcpClient;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using Lines = std::vector<std::string>;

// An absent entry reads as nine fields: six empty texts, empty options, and both flags "0".
const Lines kEmptyEntry = {"", "", "", "", "", "", "", "0", "0"};

// Built the same way as the server's HANDSHAKE answer, so the expected "servername=" line matches
// on any machine.
std::string HostName() {
  char name[255] = {};
  gethostname(name, 254);
  return name;
}

// The command set on an ephemeral port of 127.0.0.1, over a configuration file
// and a PID file in a temporary directory.
class CommandSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_file_ = dir_.File("tarnby.cfg");
    pid_file_ = dir_.File("tarnby.pid");
    testing::StartWithArgs({"-c", config_file_, "-p", pid_file_});

    CommandServerOptions options;
    options.bind_address = "127.0.0.1";
    // No port is set, so the server binds port 0 and BoundPort reports the port the system chose.
    commands_ = std::make_unique<CommandSet>(options);
    commands_->Server().Start();
    port_ = commands_->Server().BoundPort();
    // This connection serves Command(line) in every test; tests that need separate clients open
    // their own.
    client_ = Connect();
  }

  std::unique_ptr<TcpClient> Connect() { return std::make_unique<TcpClient>(port_); }

  // The reply lines of line on the fixture's connection; {"<closed>"} when none came.
  Lines Command(const std::string& line) { return Command(*client_, line); }
  static Lines Command(TcpClient& client, const std::string& line) {
    // A closed or timed-out reply becomes {"<closed>"}, so an assertion fails with readable text
    // instead of an empty optional.
    return client.Command(line).value_or(Lines{"<closed>"});
  }

  // True when line, sent on a fresh connection, closes it without a byte of reply.
  bool ClosesSilently(const std::string& line) {
    TcpClient client(port_);
    client.SendLine(line);
    std::optional<std::string> received = client.ReadUntilClosed();
    // A connection still open at the read's end yields no value, which counts as false, just like
    // any reply bytes would.
    return received && received->empty();
  }

  // A WRITECONFIG line of entry name followed by fields.
  static std::string WriteConfigLine(const std::string& name, const Lines& fields) {
    std::string line = "WRITECONFIG*" + name;
    // An empty field would make "**", and the splitter drops empty fields, which shifts every
    // later field. Tests therefore send a single blank, which trimming turns back into an empty
    // value.
    for (const std::string& field : fields) line += "*" + field;
    return line;
  }

  TempDir dir_;
  std::string config_file_;
  std::string pid_file_;
  std::unique_ptr<CommandSet> commands_;
  int port_ = 0;
  std::unique_ptr<TcpClient> client_;
};

TEST_F(CommandSetTest, HandshakeRepliesServerLevelAndHostName) {
  const Lines expected = {"2", "version=2", "servername=" + HostName()};
  // The reply always states the server's level 2, whatever level the client asked for. Only the
  // stored client level follows the parameter.
  EXPECT_EQ(Command("HANDSHAKE*5"), expected);
  EXPECT_EQ(commands_->ClientProtocolVersion(), 5);
  EXPECT_EQ(Command("handshake"), expected);
  EXPECT_EQ(commands_->ClientProtocolVersion(), 1);
  EXPECT_EQ(Command("HANDSHAKE*two"), expected);
  EXPECT_EQ(commands_->ClientProtocolVersion(), 1);
}

TEST_F(CommandSetTest, ProtocolLevelDecidesNineOrTenFieldsOnEveryConnection) {
  const Lines nine = {"srv", "/db/a.fdb", "a.gbk", "SYSDBA", "pw", "a.log", "MetadataOnly", "1",
                      "0"};
  Lines ten = nine;
  ten.push_back("62");

  // Fresh service: nine fields; a tenth parameter is ignored.
  EXPECT_EQ(commands_->ClientProtocolVersion(), 0);
  // A fresh service has level 0, so nine fields are used and the eleventh parameter is ignored.
  EXPECT_EQ(Command(WriteConfigLine("a", ten)), Lines{"OK"});
  EXPECT_EQ(Command("READCONFIG*a"), nine);

  // A handshake at level 2 on another connection switches this one to ten fields.
  auto other = Connect();
  // The level is shared by all connections, so a handshake on the other connection changes how
  // this one reads and writes.
  Command(*other, "HANDSHAKE*2");
  EXPECT_EQ(Command(WriteConfigLine("a", ten)), Lines{"OK"});
  EXPECT_EQ(Command("READCONFIG*a"), ten);
  // At level 2 a nine-field write lacks index 10, so Param throws and the connection closes before
  // anything is written.
  EXPECT_TRUE(ClosesSilently(WriteConfigLine("a", nine))) << "nine fields at level 2";
  EXPECT_EQ(Command("READCONFIG*a"), ten) << "the short write changed the entry";

  // Back at level 1, a write stores DaysOfWeek 0 over the old value.
  Command(*other, "HANDSHAKE");
  // The entry is rewritten whole at level 1 with no days value, so the stored DaysOfWeek is
  // replaced by 0.
  EXPECT_EQ(Command(WriteConfigLine("a", nine)), Lines{"OK"});
  Command(*other, "HANDSHAKE*2");
  Lines zero_days = nine;
  zero_days.push_back("0");
  EXPECT_EQ(Command("READCONFIG*a"), zero_days);
}

TEST_F(CommandSetTest, ReadConfigOfAbsentEntryIsAnEmptyEntry) {
  EXPECT_EQ(Command("READCONFIG*nothing"), kEmptyEntry);
  Command("HANDSHAKE*2");
  Lines ten = kEmptyEntry;
  ten.push_back("0");
  // At level 2 the absent entry gains a tenth field, "0".
  EXPECT_EQ(Command("READCONFIG*nothing"), ten);
}

TEST_F(CommandSetTest, PasswordsTravelClearAndAreStoredScrambled) {
  EXPECT_EQ(Command(WriteConfigLine("s", {"srv", "/db", "b", "u", "Secret-1", "l", " ", "0", "0"})),
            Lines{"OK"});
  const std::string file = ReadFile(config_file_);
  EXPECT_EQ(file.find("Secret-1"), std::string::npos);
  // The stored form starts with the "*+*" marker; the test checks only the marker and that the
  // clear text is absent.
  EXPECT_NE(file.find("Password=*+*"), std::string::npos);
  EXPECT_EQ(Command("READCONFIG*s")[4], "Secret-1");

  // Written by hand without the marker: returned as stored.
  WriteFile(config_file_, "[plain]\nPassword=masterkey\n");
  // A value without the marker is returned unchanged rather than unscrambled.
  EXPECT_EQ(Command("READCONFIG*plain")[4], "masterkey");
}

TEST_F(CommandSetTest, DotValueIsStuffedOnTheWire) {
  WriteFile(config_file_, "[d]\nServerName=.\nPath=.x\n");
  client_->SendLine("READCONFIG*d");
  // The lone "." is doubled and ".x" passes unchanged. The five unset fields are bare CRLFs, then
  // come the two flags and the final dot line.
  EXPECT_EQ(client_->ReadRawReply(),
            "..\r\n.x\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n.\r\n");
}

// The first case shows that skip "2" reads back as 1 and compress "x" as 0, and that option names
// are normalised with the unknown one dropped. The second shows that surrounding blanks vanish,
// "a" counts as 0, and "7" as 1.
TEST_F(CommandSetTest, WriteConfigFieldRules) {
  struct Case {
    Lines fields;
    Lines read_back;
  } cases[] = {
      // Skip "2" is on, a letter is off; an empty field is sent as one blank.
      {{"srv", "/p", " ", "u", "pw", " ", "ignorelimbo,METADATAONLY,bogus", "2", "x"},
       {"srv", "/p", "", "u", "pw", "", "IgnoreLimbo,MetadataOnly", "1", "0"}},
      {{"  srv  ", "/p", "b", "u", "pw", "l", " ", "a", "7"},
       {"srv", "/p", "b", "u", "pw", "l", "", "0", "1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(WriteConfigLine("e", c.fields)), Lines{"OK"});
    EXPECT_EQ(Command("READCONFIG*e"), c.read_back);
  }
}

TEST_F(CommandSetTest, DefaultEntryNameAddressesTheDefaultsSection) {
  const Lines fields = {"srv", "/p", "b", "u", "pw", "l", "", "0", "1"};
  Lines sent = fields;
  // Options are sent as one blank, since an empty field would be dropped and shift the two flags.
  sent[6] = " ";
  EXPECT_EQ(Command(WriteConfigLine("(DEFAULT)", sent)), Lines{"OK"});
  EXPECT_NE(ReadFile(config_file_).find("[Defaults]\nServerName=srv"), std::string::npos);
  // The special name matches regardless of case and maps to the [Defaults] section, which
  // ENUMENTRIES does not count.
  EXPECT_EQ(Command("READCONFIG*(default)"), fields);
  EXPECT_EQ(Command("ENUMENTRIES"), Lines{"0"});
  EXPECT_EQ(Command("DELETEENTRY*(Default)"), Lines{"OK"});
  EXPECT_EQ(ReadFile(config_file_).find("[Defaults]"), std::string::npos);
}

TEST_F(CommandSetTest, MissingParametersCloseWithoutWriting) {
  WriteFile(config_file_, "[keep]\nPath=/p\n");
  const std::string before = ReadFile(config_file_);
  // The first WRITECONFIG has a name and eight fields, so index 9 is missing. The second has nine
  // parameters after the dropped field, again one short of the ten required at level 0.
  for (const char* line : {"READCONFIG", "DELETEENTRY", "WRITECONFIG*keep*a*b*c*d*e*f*g*0",
                           // "**" drops a field: every later one shifts and one is missing
                           "WRITECONFIG*keep*a**c*d*e*f*g*0*1"})
    EXPECT_TRUE(ClosesSilently(line)) << line;
  EXPECT_EQ(ReadFile(config_file_), before);
}

TEST_F(CommandSetTest, Defaults) {
  // Nothing stored: the defaults of missing keys, midnight.
  EXPECT_EQ(Command("READDEFAULTS"), (Lines{"/tmp/", "/tmp/", ".gbk", "000000"}));

  struct Case {
    const char* time;
    Lines reply;
    const char* stored;  // READDEFAULTS time afterwards
  } cases[] = {
      {"2330", {"OK"}, "233000"},
      {"ab3000", {"OK"}, "003000"},
      {"123456", {"OK"}, "123456"},
      {"12xx00", {"ERROR", "'xx' is not a valid integer value"}, "123456"},
      {"240000", {"ERROR", "Invalid argument to time encode"}, "123456"},
      {"126000", {"ERROR", "Invalid argument to time encode"}, "123456"},
  };
  // Each case writes and then reads back, so a refused write must leave the previous case's time
  // in place. This is why the later ERROR rows expect "123456".
  for (const Case& c : cases) {
    EXPECT_EQ(Command(std::string("WRITEDEFAULTS*/b*/l*.fbk*") + c.time), c.reply) << c.time;
    EXPECT_EQ(Command("READDEFAULTS"), (Lines{"/b", "/l", ".fbk", c.stored})) << c.time;
  }
  // A short list is caught in WRITEDEFAULTS and answered with the missing index, so it replies
  // ERROR instead of closing.
  EXPECT_EQ(Command("WRITEDEFAULTS*/x*/y*.z"), (Lines{"ERROR", "List index out of bounds (3)"}));
  EXPECT_EQ(Command("WRITEDEFAULTS"), (Lines{"ERROR", "List index out of bounds (0)"}));
  EXPECT_EQ(Command("READDEFAULTS"), (Lines{"/b", "/l", ".fbk", "123456"}));
}

TEST_F(CommandSetTest, EnumerateAndDeleteEntries) {
  EXPECT_EQ(Command("ENUMENTRIES"), Lines{"0"});
  for (const char* name : {"zeta", "alpha", "mid"})
    Command(WriteConfigLine(name, {"s", "p", "b", "u", "pw", "l", " ", "0", "0"}));
  Command("WRITEDEFAULTS*/b*/l*.gbk*010000");
  // Names come in the order they were written, not sorted, and the [Defaults] section written in
  // between is not counted.
  EXPECT_EQ(Command("ENUMENTRIES"), (Lines{"3", "zeta", "alpha", "mid"}));
  EXPECT_EQ(Command("DELETEENTRY*alpha"), Lines{"OK"});
  // Deleting a name that was never there still answers OK.
  EXPECT_EQ(Command("DELETEENTRY*never-there"), Lines{"OK"});
  EXPECT_EQ(Command("ENUMENTRIES"), (Lines{"2", "zeta", "mid"}));
}

TEST_F(CommandSetTest, ControlCharactersAndBrokenHeadersAreRefused) {
  const Lines good = {"srv", "/p", "b", "u", "pw", "l", " ", "0", "0"};
  ASSERT_EQ(Command(WriteConfigLine("keep", good)), Lines{"OK"});
  const std::string before = ReadFile(config_file_);

  struct Case {
    std::string name;
    // Field numbers are 1-based into the nine fields, which is why index c.field - 1 is changed.
    // Zero leaves the fields alone and tests only the name.
    size_t field;  // 0: none changed
    std::string value;
  } cases[] = {
      {"a\rb", 0, ""},          {"a\x01[x]", 0, ""},     {"a\x7f" "b", 0, ""},
      {"a]", 0, ""},            {"x]y", 0, ""},          {"[x", 0, ""},
      {"k=v", 0, ""},           {"keep", 1, "s\rPath=/etc"},
      {"keep", 2, "p\x1b" "q"}, {"keep", 5, "p\tq"},     {"keep", 6, "l\x7f" "x"},
      {"keep", 7, "MetadataOnly\x02,x"},
  };
  for (const Case& c : cases) {
    Lines fields = good;
    if (c.field) fields[c.field - 1] = c.value;
    const std::string line = WriteConfigLine(c.name, fields);
    TcpClient client(port_);  // a failure must not hide the cases after it
    // Every refused write answers CANCEL without closing the connection.
    EXPECT_EQ(Command(client, line), Lines{"CANCEL"}) << ::testing::PrintToString(line);
  }
  for (const char* line : {"WRITEDEFAULTS*/b\r[Schedule]*/l*.gbk*120000",
                           "WRITEDEFAULTS*/b*/l\x01x*.gbk*120000",
                           "WRITEDEFAULTS*/b*/l*.g\x7f" "bk*120000"}) {
    TcpClient client(port_);
    EXPECT_EQ(Command(client, line), Lines{"CANCEL"}) << ::testing::PrintToString(line);
  }
  // No refused line, whether a header or a defaults line, may have reached the file.
  EXPECT_EQ(ReadFile(config_file_), before);
}

TEST_F(CommandSetTest, ConcurrentWritersOfDifferentEntriesAllSurvive) {
  constexpr int kPerClient = 40;
  auto write_entries = [this](const std::string& prefix, bool* ok) {
    TcpClient client(port_);
    for (int i = 0; i < kPerClient; ++i) {
      const std::string name = prefix + std::to_string(i);
      // Each thread sets only its own flag, and the flags are read only after both joins.
      if (Command(client, WriteConfigLine(name, {"s", name, "b", "u", "pw", "l", " ", "0", "0"})) !=
          Lines{"OK"})
        *ok = false;
    }
  };
  bool ok_a = true, ok_b = true;
  std::thread a(write_entries, "a", &ok_a);
  std::thread b(write_entries, "b", &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a && ok_b);
  // The two threads write 40 entries each on separate connections. A count of 80 shows that no
  // concurrent write lost another's entry.
  EXPECT_EQ(Command("ENUMENTRIES")[0], std::to_string(2 * kPerClient));
  EXPECT_EQ(Command("READCONFIG*b39")[1], "b39");
}

TEST_F(CommandSetTest, FailingClientDoesNotDisturbAnother) {
  auto other = Connect();
  EXPECT_EQ(Command(*other, "ENUMENTRIES"), Lines{"0"});
  client_->SendLine("NOSUCHCOMMAND*x");
  EXPECT_EQ(client_->ReadUntilClosed(), "");
  EXPECT_EQ(Command(*other, "READDEFAULTS").size(), 4u);
  // With no daemon behind the PID file, the status is UNKNOWN rather than an error.
  EXPECT_EQ(Command(*other, "GETBACKUPSERVICESTATUS"), Lines{"UNKNOWN"});
}

TEST_F(CommandSetTest, ControlWithoutDaemonClosesTheConnection) {
  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS"), Lines{"UNKNOWN"});
  // Each control command fails when there is no daemon, and the failure closes its connection
  // silently.
  for (const char* line : {"STARTBACKUPSERVICE", "STOPBACKUPSERVICE", "PAUSEBACKUPSERVICE",
                           "CONTINUEBACKUPSERVICE", "RELOADBACKUPSERVICE"})
    EXPECT_TRUE(ClosesSilently(line)) << line;
}

TEST_F(CommandSetTest, ControlOfARunningDaemonAnswersNothing) {
  // A copy of /bin/sleep named kDaemonName runs for 60 seconds with its PID in the PID file, so
  // the status query finds a process under the daemon's name.
  const std::string path = dir_.File(kDaemonName);  // sleep under the daemon's name
  std::filesystem::copy_file("/bin/sleep", path);
  ChildProcess daemon({path, "60"});
  WriteFile(pid_file_, std::to_string(daemon.pid()));

  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS"), Lines{"RUNNING"});
  // The first reply after each control command is the status query's own.
  client_->SendLine("PAUSEBACKUPSERVICE");
  // The control command sends no reply, so the single line read here is the status query's answer.
  // The state change may lag behind it, which is why WaitUntil follows.
  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS").size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Command("GETBACKUPSERVICESTATUS") == Lines{"PAUSED"}; }));
  client_->SendLine("CONTINUEBACKUPSERVICE");
  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS").size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Command("GETBACKUPSERVICESTATUS") == Lines{"RUNNING"}; }));
  // Starting an already running daemon fails and closes a fresh connection without a reply.
  EXPECT_TRUE(ClosesSilently("STARTBACKUPSERVICE"));
  client_->SendLine("STOPBACKUPSERVICE");
  EXPECT_TRUE(daemon.WaitExit());
  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS"), Lines{"UNKNOWN"});
}

// HISTORY reads the catalog that [Defaults] CatalogFile names, a connection of
// its own per request, and never creates or changes it.
TEST_F(CommandSetTest, HistoryAnswersCatalogRowsNewestFirst) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const std::string catalog_file = dir_.File("catalog.db");
  WriteFile(config_file_, "[Defaults]\nCatalogFile=" + catalog_file + "\n[employee]\nPath=e\n");
  EXPECT_EQ(Command("HISTORY*employee"), Lines{"0"});  // nothing backed up yet
  EXPECT_EQ(Command("HISTORY"), Lines{"0"});
  // The catalog path in [Defaults] does not exist, so both queries answer "0" and the file stays
  // absent.
  EXPECT_FALSE(testing::FileExists(catalog_file));

  const sys_days day = 2026y / 12 / 9;
  {
    Catalog catalog(catalog_file);
    // The employee entry gets three attempts with ids 1 to 3, each started a day after the last.
    // The third is never finished, and sales gets id 4.
    int64_t id = catalog.BeginAttempt(
        {"employee", day + 2h, "dbhost", "/db/employee.fdb", "/b/e1.fbk", "/b/e.log"});
    catalog.RecordBackupSize(id, 4096);
    catalog.RecordCompressed(id, "/b/e1.fbk.gz", 1024);
    catalog.FinishAttempt(id, AttemptResult::kOk, "", day + 2h + 90s);
    catalog.RecordVerification(id, VerifyResult::kOk, day + 2h + 3min, 40s, "");
    id = catalog.BeginAttempt(
        {"employee", day + 26h, "dbhost", "/db/employee.fdb", "/b/e2.fbk", ""});
    catalog.FinishAttempt(id, AttemptResult::kFailed, "I/O error\r\nfor *.fbk at 100%",
                          day + 26h + 5s);
    catalog.BeginAttempt({"employee", day + 50h, "dbhost", "/db/employee.fdb", "/b/e3.fbk", ""});
    id = catalog.BeginAttempt({"sales", day + 3h, "other", "sales", "/b/s.fbk", ""});
    catalog.FinishAttempt(id, AttemptResult::kOk, "", day + 3h + 1s);
    catalog.RecordDeletion(id, day + 100h);
  }
  // Attempt 3 has no end time, so its ended field is empty, its result is "running", and its
  // verification is "none". All seventeen fields are still present.
  const std::string running =
      "employee*3*2026-12-11T02:00:00Z**running*dbhost*/db/employee.fdb*"
      "/b/e3.fbk*****none****";
  const std::string failed =
      "employee*2*2026-12-10T02:00:00Z*2026-12-10T02:00:05Z*failed*dbhost*"
      "/db/employee.fdb*/b/e2.fbk*****none***"
      "I/O error%0D%0Afor %2A.fbk at 100%25*";
  const std::string ok =
      "employee*1*2026-12-09T02:00:00Z*2026-12-09T02:01:30Z*ok*dbhost*"
      "/db/employee.fdb*/b/e1.fbk*4096*/b/e1.fbk.gz*1024*/b/e.log*ok*"
      "2026-12-09T02:03:00Z***";
  const std::string sales =
      "sales*4*2026-12-09T03:00:00Z*2026-12-09T03:00:01Z*ok*other*sales*"
      "/b/s.fbk*****none**2026-12-13T04:00:00Z**";
  // Rows are newest first within an entry, so a limit of 2 keeps attempts 3 and 2.
  EXPECT_EQ(Command("HISTORY*employee*2"), (Lines{"2", running, failed}));
  EXPECT_EQ(Command("history*employee"), (Lines{"3", running, failed, ok}));
  // "many" is not a positive decimal, so the default limit applies and all three employee rows
  // come back.
  EXPECT_EQ(Command("HISTORY*employee*many"), (Lines{"3", running, failed, ok}));
  // Without a name, every catalog entry is listed, with employee's rows before sales'.
  EXPECT_EQ(Command("HISTORY"), (Lines{"4", running, failed, ok, sales}));
  EXPECT_EQ(Command("HISTORY*nobody"), Lines{"0"});

  // Another program's SQLite file: an error reply, the file left as it was.
  std::filesystem::remove(catalog_file);
  {
    // The file is a valid SQLite database but holds none of the catalog's tables.
    SqliteDb foreign(catalog_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    foreign.Exec("CREATE TABLE t (x)");
  }
  const std::string before = ReadFile(catalog_file);
  // The open fails with an Error, which comes back as two ERROR lines while the connection stays
  // open.
  EXPECT_EQ(
      Command("HISTORY*employee"),
      (Lines{"ERROR", "The file \"" + catalog_file + "\" is not a backup catalog of tarnby"}));
  // The catalog was opened read-only, so the rejected file is byte for byte unchanged.
  EXPECT_EQ(ReadFile(catalog_file), before);
  // The connection still serves the thirteen commands as before.
  EXPECT_EQ(Command("ENUMENTRIES"), (Lines{"1", "employee"}));
}

#ifdef TARNBY_DAEMON_PATH
// The real daemon, told what to do over the protocol.
TEST_F(CommandSetTest, ControlsTheRealDaemon) {
  std::string why;
  auto catcher = testing::SyslogCatcher::Start(&why);
  // The test is skipped, not failed, when system log messages cannot be caught here.
  if (!catcher) GTEST_SKIP() << why;
  WriteFile(config_file_, "[Schedule]\nTime=03:00:00\n");
  ChildProcess daemon({TARNBY_DAEMON_PATH, "-c", config_file_, "-p", pid_file_});
  ASSERT_TRUE(WaitUntil([&] {
    // The daemon counts as up only once the PID file holds this child's own PID.
    return testing::FileExists(pid_file_) && ReadFile(pid_file_) == std::to_string(daemon.pid());
  })) << "the daemon wrote no PID file";

  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS"), Lines{"RUNNING"});
  client_->SendLine("PAUSEBACKUPSERVICE");
  EXPECT_TRUE(WaitUntil([&] { return Command("GETBACKUPSERVICESTATUS") == Lines{"PAUSED"}; }));
  client_->SendLine("CONTINUEBACKUPSERVICE");
  EXPECT_TRUE(WaitUntil([&] { return Command("GETBACKUPSERVICESTATUS") == Lines{"RUNNING"}; }));

  client_->SendLine("RELOADBACKUPSERVICE");
  // A reload changes no state that the status query shows, so the daemon's log line is the only
  // evidence it arrived.
  EXPECT_TRUE(catcher->WaitFor([](const testing::SyslogRecord& r) {
    return r.message.ends_with("Got configuration change message. Re-read config");
  })) << "the daemon did not log the reload";

  client_->SendLine("STOPBACKUPSERVICE");
  std::optional<int> status = daemon.WaitExit();
  ASSERT_TRUE(status) << "the daemon did not stop";
  // STOP must end the daemon with a clean exit status of 0, not kill it.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Command("GETBACKUPSERVICESTATUS"), Lines{"UNKNOWN"});
}
#endif

}  // namespace
}  // namespace tarnby
