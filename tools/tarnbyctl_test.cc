// tarnbyctl against a scripted stand-in of the service. RunCtl and
// RunCtlProgram take only a port, so the same checks can run against a real
// remotetarnby.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "tools/ctl_cli.h"
#include "testsupport/fake_remote_server.h"

namespace tarnby {
namespace {

using testing::FakeRemoteServer;

struct CtlResult {
  int code = -1;
  std::string out, err;
};

// Puts the connection options ahead of the caller's arguments. For example, port 4000 and
// {"status"} become {"--port","4000","--timeout","20","status"}. A case that passes its own
// "--port 70000" therefore places it after these, and it is still checked.
std::vector<std::string> WithPort(int port, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--port", std::to_string(port), "--timeout", "20"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// tarnbyctl in this process.
CtlResult RunCtl(int port, const std::vector<std::string>& args) {
  // Calls RunTarnbyctl in this process with string streams in place of stdout and stderr, so both
  // can be compared byte for byte without starting a program.
  std::ostringstream out, err;
  CtlResult r;
  r.code = RunTarnbyctl(WithPort(port, args), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The installed-to-be program, as a shell runs it (args without --port when port is 0).
CtlResult RunCtlProgram(int port, const std::vector<std::string>& args) {
  // Port 0 leaves the arguments untouched; it is for runs that must fail or finish before
  // connecting, such as --help or a refused value.
  std::vector<std::string> argv = port ? WithPort(port, args) : args;
  // The program path from TARNBYCTL_PATH goes in front as argv[0], as a shell would pass it.
  argv.insert(argv.begin(), TARNBYCTL_PATH);
  testing::TempDir dir;
  // The child's stdout and stderr go to two files in a temporary directory, which are read back
  // only after the exit code is known.
  testing::ChildProcess ctl(argv, dir.File("out"), dir.File("err"));
  CtlResult r;
  // Given 60 seconds, which is longer than the 20-second --timeout that WithPort passes.
  r.code = ctl.ExitCode(std::chrono::seconds(60));
  r.out = testing::ReadFile(dir.File("out"));
  r.err = testing::ReadFile(dir.File("err"));
  return r;
}

using Answers = std::map<std::string, FakeRemoteServer::Answer>;

// One READCONFIG reply in the service's field order: ServerName, Path, BackupFile, UserName,
// Password, LogFile (empty here), Options, Skip, Compress, DaysOfWeek. The ShowPrints test
// confirms this order: the "0" after IgnoreLimbo prints as "Skip: no" and the "1" after it as
// "Compress: yes".
const std::vector<std::string> kMainEntry = {
    "db1", "/srv/fb/main.fdb", "%E_%D", "SYSDBA", "masterkey", "", "IgnoreLimbo", "0", "1", "0"};

// The service as scripted: HANDSHAKE, ENUMENTRIES, READCONFIG*main and
// READDEFAULTS answer as a healthy service would; lines not in the script
// close the connection, as the service does with a line it has no command for.
Answers ServiceAnswers() {
  // The key is the whole request line, with fields joined by "*". A reply's first line may carry a
  // count, as "2" does before the two entry names.
  return {
      {"HANDSHAKE*2", FakeRemoteServer::Reply({"2", "version=2", "servername=dbhost"})},
      {"GETBACKUPSERVICESTATUS", FakeRemoteServer::Reply({"RUNNING"})},
      {"ENUMENTRIES", FakeRemoteServer::Reply({"2", "main", "other"})},
      {"READCONFIG*main", FakeRemoteServer::Reply(kMainEntry)},
      {"READDEFAULTS", FakeRemoteServer::Reply({"/var/backups/", "/var/log/tarnby/", ".fbk",
                                                "023000"})},
  };
}

class TarnbyctlTest : public ::testing::Test {
 protected:
  // The old server is destroyed before answers_ is replaced, because its handler reads answers_
  // through this.
  void Serve(Answers answers) {
    server_.reset();
    answers_ = std::move(answers);
    // A line is answered only if it matches a key exactly. Anything else gets Close, so a request
    // with any field out of place shows up as a failed command.
    server_ = std::make_unique<FakeRemoteServer>([this](const std::string& line) {
      auto found = answers_.find(line);
      return found == answers_.end() ? FakeRemoteServer::Close() : found->second;
    });
  }
  // Needs a Serve call first, since server_ is empty until then.
  CtlResult Run(const std::vector<std::string>& args) { return RunCtl(server_->port(), args); }

  Answers answers_;
  std::unique_ptr<FakeRemoteServer> server_;
};

TEST_F(TarnbyctlTest, EachCommandSendsExactlyItsProtocolLines) {
  // Each case names its arguments, the lines scripted on top of ServiceAnswers, the lines the
  // server must receive, and the expected stdout. An empty out leaves stdout unchecked. A second
  // HANDSHAKE*2 in a sequence shows tarnbyctl greeting the service again before its next request.
  // In the first set case, DaysOfWeek=Mon,Fri travels as 34 = 2 + 32, with Sunday as bit value 1.
  // skip=yes and the stored Compress "1" travel as 1*1.
  const struct {
    std::vector<std::string> args;
    Answers extra;
    std::vector<std::string> sent;  // after the opening HANDSHAKE*2
    std::string out;
  } cases[] = {
      {{"status"}, {}, {"GETBACKUPSERVICESTATUS"}, "Backup daemon on dbhost: RUNNING\n"},
      {{"list"}, {}, {"ENUMENTRIES"}, "main\nother\n"},
      {{"show", "main"}, {}, {"ENUMENTRIES", "HANDSHAKE*2", "READCONFIG*main"}, ""},
      // Only the named fields change; empty fields travel as one blank.
      {{"set", "main", "skip=yes", "DAYSOFWEEK=Mon,Fri", "logfile=/var/log/%E.log"},
       {{"WRITECONFIG*main*db1*/srv/fb/main.fdb*%E_%D*SYSDBA*masterkey*/var/log/%E.log*"
         "IgnoreLimbo*1*1*34",
         FakeRemoteServer::Reply({"OK"})}},
       {"HANDSHAKE*2", "READCONFIG*main", "HANDSHAKE*2",
        "WRITECONFIG*main*db1*/srv/fb/main.fdb*%E_%D*SYSDBA*masterkey*/var/log/%E.log*"
        "IgnoreLimbo*1*1*34"},
       "Entry \"main\" saved.\n"},
      {{"set", "main", "ServerName=", "Options=metadataonly, IGNORECHECKSUMS", "Compress=no"},
       {{"WRITECONFIG*main* */srv/fb/main.fdb*%E_%D*SYSDBA*masterkey* *"
         "IgnoreChecksums,MetadataOnly*0*0*0",
         FakeRemoteServer::Reply({"OK"})}},
       {"HANDSHAKE*2", "READCONFIG*main", "HANDSHAKE*2",
        "WRITECONFIG*main* */srv/fb/main.fdb*%E_%D*SYSDBA*masterkey* *"
        "IgnoreChecksums,MetadataOnly*0*0*0"},
       "Entry \"main\" saved.\n"},
      {{"delete", "main"},
       {{"DELETEENTRY*main", FakeRemoteServer::Reply({"OK"})}},
       {"ENUMENTRIES", "DELETEENTRY*main"},
       "Entry \"main\" deleted.\n"},
      {{"defaults"},
       {},
       {"READDEFAULTS"},
       "BackupDir:       /var/backups/\nLogdir:          /var/log/tarnby/\n"
       "BackupExtension: .fbk\nTime:            02:30:00\n"},
      {{"set-defaults", "time=3:15", "BackupExtension="},
       {{"WRITEDEFAULTS*/var/backups/*/var/log/tarnby/* *031500", FakeRemoteServer::Reply({"OK"})}},
       {"READDEFAULTS", "WRITEDEFAULTS*/var/backups/*/var/log/tarnby/* *031500"},
       "Defaults saved.\n"},
      // A blank first field would vanish on the service's side.
      {{"set-defaults", "BackupDir="},
       {{"WRITEDEFAULTS*/tmp/*/var/log/tarnby/*.fbk*023000", FakeRemoteServer::Reply({"OK"})}},
       {"READDEFAULTS", "WRITEDEFAULTS*/tmp/*/var/log/tarnby/*.fbk*023000"},
       "Defaults saved.\n"},
      {{"stop"},
       {{"STOPBACKUPSERVICE", {}}},
       {"STOPBACKUPSERVICE", "GETBACKUPSERVICESTATUS"},
       "Stop signal sent to the backup daemon.\n"},
      {{"pause"}, {{"PAUSEBACKUPSERVICE", {}}}, {"PAUSEBACKUPSERVICE", "GETBACKUPSERVICESTATUS"},
       "Backup daemon paused.\n"},
      {{"resume"},
       {{"CONTINUEBACKUPSERVICE", {}}},
       {"CONTINUEBACKUPSERVICE", "GETBACKUPSERVICESTATUS"},
       "Backup daemon resumed.\n"},
      {{"reload"},
       {{"RELOADBACKUPSERVICE", {}}},
       {"RELOADBACKUPSERVICE", "GETBACKUPSERVICESTATUS"},
       "Backup daemon told to re-read its schedule.\n"},
      {{"history"},
       {{"HISTORY", FakeRemoteServer::Reply({"0"})}},
       {"HISTORY"},
       "No backup attempts in the catalog.\n"},
      {{"history", "main", "5"},
       {{"HISTORY*main*5",
         FakeRemoteServer::Reply(
             {"2",
              "main*8*2026-12-10T02:00:00Z*2026-12-10T02:01:02Z*ok*db1*/srv/fb/main.fdb*"
              "/b/main.fbk*4096*/b/main.fbk.gz*1536**ok*2026-12-10T02:03:00Z***",
              "main*7*2026-12-09T02:00:00Z*2026-12-09T02:01:30Z*failed*db1*/srv/fb/main.fdb*"
              "/b/main.fbk*****none***disk full at 100%25%0A*"})}},
       {"HISTORY*main*5"},
       "ENTRY  STARTED (UTC)        RESULT  DURATION  SIZE     VERIFIED  FILE            NOTE\n"
       "main   2026-12-10 02:00:00  ok      00:01:02  1.5 KiB  ok        /b/main.fbk.gz\n"
       "main   2026-12-09 02:00:00  failed  00:01:30  -        none      /b/main.fbk     "
       "disk full at 100%\\x0a\n"},
  };
  // Every case gets a new server, so Lines() holds only that case's traffic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Answers answers = ServiceAnswers();
    // Extra lines replace ServiceAnswers entries with the same key, which lets a case change a
    // healthy answer.
    for (const auto& [line, answer] : c.extra) answers[line] = answer;
    Serve(answers);
    CtlResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Every command starts with HANDSHAKE*2, so the cases list only what follows it.
    std::vector<std::string> sent = {"HANDSHAKE*2"};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(server_->Lines(), sent);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // The server is stopped here so that the next case's Serve starts from nothing.
    server_.reset();
  }
}

// The defaults travel as four fields, so a Logdir that followed BackupDir (no
// Logdir in the file reads as BackupDir's value) would be written as the old
// directory. A changed BackupDir takes such a Logdir along, and says so.
TEST_F(TarnbyctlTest, SetDefaultsTakesALogdirThatWasTheBackupDirAlong) {
  // Cases where logdir_followed is true make READDEFAULTS report Logdir equal to BackupDir. The
  // last case keeps BackupDir at /var/backups/, which is its old value, so Logdir stays and no
  // move is announced even though the extension changes.
  const struct {
    std::vector<std::string> args;
    bool logdir_followed;  // READDEFAULTS answers Logdir equal to BackupDir
    std::string written;
    std::string out;
  } cases[] = {
      {{"set-defaults", "BackupDir=/srv/backups/"},
       true,
       "WRITEDEFAULTS*/srv/backups/*/srv/backups/*.fbk*023000",
       "Logdir moves with BackupDir to \"/srv/backups/\" (it was the same directory).\n"
       "Defaults saved.\n"},
      // An empty BackupDir travels as the built-in default, and so does the Logdir.
      {{"set-defaults", "BackupDir=", "Time=4:00"},
       true,
       "WRITEDEFAULTS*/tmp/*/tmp/*.fbk*040000",
       "Logdir moves with BackupDir to \"/tmp/\" (it was the same directory).\n"
       "Defaults saved.\n"},
      {{"--json", "set-defaults", "BackupDir=/srv/backups/"},
       true,
       "WRITEDEFAULTS*/srv/backups/*/srv/backups/*.fbk*023000",
       "{\"result\": \"OK\", \"message\": \"Logdir moves with BackupDir to \\\"/srv/backups/\\\" "
       "(it was the same directory). Defaults saved.\"}\n"},
      // A Logdir named on the command line, one of its own, or a BackupDir that
      // does not change: Logdir as it is.
      {{"set-defaults", "BackupDir=/srv/backups/", "Logdir=/var/backups/"},
       true,
       "WRITEDEFAULTS*/srv/backups/*/var/backups/*.fbk*023000",
       "Defaults saved.\n"},
      {{"set-defaults", "BackupDir=/srv/backups/"},
       false,
       "WRITEDEFAULTS*/srv/backups/*/var/log/tarnby/*.fbk*023000",
       "Defaults saved.\n"},
      {{"set-defaults", "BackupDir=/var/backups/", "BackupExtension=.gbk"},
       true,
       "WRITEDEFAULTS*/var/backups/*/var/backups/*.gbk*023000",
       "Defaults saved.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Answers answers = ServiceAnswers();
    if (c.logdir_followed) {
      answers["READDEFAULTS"] =
          FakeRemoteServer::Reply({"/var/backups/", "/var/backups/", ".fbk", "023000"});
    }
    // Only the expected WRITEDEFAULTS line is answered OK. Any other write would get Close and
    // make the exit code nonzero.
    answers[c.written] = FakeRemoteServer::Reply({"OK"});
    Serve(answers);
    CtlResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Exactly three lines: the defaults are read once and written once, with no second handshake
    // in between.
    EXPECT_EQ(server_->Lines(),
              (std::vector<std::string>{"HANDSHAKE*2", "READDEFAULTS", c.written}));
    EXPECT_EQ(r.out, c.out);
    server_.reset();
  }
}

// Received() gives the raw bytes, so the CRLF after each request, HANDSHAKE included, is checked;
// Lines() could not show this.
TEST_F(TarnbyctlTest, EveryLineEndsInCrLf) {
  Serve(ServiceAnswers());
  ASSERT_EQ(Run({"status"}).code, 0);
  EXPECT_EQ(server_->Received(), "HANDSHAKE*2\r\nGETBACKUPSERVICESTATUS\r\n");
}

// Labels are padded to one column. The nine-letter password prints as eight asterisks, so the mask
// does not follow its length here. DaysOfWeek 0 is explained as every day.
TEST_F(TarnbyctlTest, ShowPrintsFieldsInKeyOrderAndHidesThePassword) {
  Serve(ServiceAnswers());
  CtlResult r = Run({"show", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Entry:       main\n"
            "ServerName:  db1\n"
            "Path:        /srv/fb/main.fdb\n"
            "BackupFile:  %E_%D\n"
            "LogFile:     \n"
            "UserName:    SYSDBA\n"
            "Password:    ********\n"
            "Options:     IgnoreLimbo\n"
            "Compress:    yes\n"
            "Skip:        no\n"
            "DaysOfWeek:  0 (every day)\n");
  // --show-password comes before the command and shows the stored password in the same layout.
  r = Run({"--show-password", "show", "main"});
  EXPECT_NE(r.out.find("Password:    masterkey\n"), std::string::npos) << r.out;
}

// This reply puts "1" in the LogFile position and "1","0" in Skip and Compress. That shows the
// JSON keeps LogFile as text while turning Skip and Compress into booleans, and DaysOfWeek into a
// number.
TEST_F(TarnbyctlTest, JsonCarriesTheSameDataEscaped) {
  Answers answers = ServiceAnswers();
  answers["ENUMENTRIES"] = FakeRemoteServer::Reply({"2", "main", "say \"hi\""});
  answers["READCONFIG*main"] = FakeRemoteServer::Reply(
      {"", "C:\\db\\main.fdb", ".", "SYSDBA", "pw", "1", "", "1", "0", "65"});
  Serve(answers);

  // --json is accepted after the command as well as before it. The quotes inside an entry name are
  // escaped in the output.
  CtlResult r = Run({"list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"entries\": [\"main\", \"say \\\"hi\\\"\"]}\n");

  r = Run({"--json", "--show-password", "show", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The backslashes of a Windows path are doubled. Compress "0" becomes false and Skip "1" becomes
  // true.
  EXPECT_EQ(r.out,
            "{\"Name\": \"main\", \"ServerName\": \"\", \"Path\": \"C:\\\\db\\\\main.fdb\", "
            "\"BackupFile\": \".\", \"LogFile\": \"1\", \"UserName\": \"SYSDBA\", "
            "\"Password\": \"pw\", \"Options\": \"\", \"Compress\": false, \"Skip\": true, "
            "\"DaysOfWeek\": 65}\n");

  r = Run({"--json", "defaults"});
  EXPECT_EQ(r.out,
            "{\"BackupDir\": \"/var/backups/\", \"Logdir\": \"/var/log/tarnby/\", "
            "\"BackupExtension\": \".fbk\", \"Time\": \"02:30:00\"}\n");
  r = Run({"--json", "status"});
  // Status JSON also carries the servername from the HANDSHAKE reply.
  EXPECT_EQ(r.out, "{\"status\": \"RUNNING\", \"servername\": \"dbhost\"}\n");
}

// Each refusal exits with 2 and puts its message on stderr while stdout stays empty.
TEST_F(TarnbyctlTest, RefusedValuesAndUsageErrorsSendNothing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"set", "main", "Path=/a*b"}, "contains \"*\""},
      {{"set", "main", "Password= secret"}, "begins or ends with a blank"},
      {{"set", "main", "UserName=SYSDBA "}, "begins or ends with a blank"},
      {{"set", "main", "BackupFile=a\tb"}, "control character"},
      {{"set", "main", "Options=MetadataOnly,Fast"}, "unknown backup option \"Fast\""},
      {{"set", "main", "Skip=maybe"}, "Skip takes yes or no"},
      {{"set", "main", "DaysOfWeek=256"}, "between 0 and 255"},
      {{"set", "main", "DaysOfWeek=Mon,Funday"}, "DaysOfWeek takes"},
      {{"set", "main", "Colour=red"}, "unknown key \"Colour\""},
      {{"set", "main", "Path"}, "is not KEY=VALUE"},
      {{"set", "main"}, "nothing to set"},
      {{"set", "a*b", "Skip=1"}, "the entry name contains \"*\""},
      {{"set", "Schedule", "Skip=1"}, "names a section of its own"},
      // The service reads such an entry from the section with "_" for "\", so a
      // set would write the fields of another section over it.
      {{"set", "a\\b", "Skip=1"}, "read under another name"},
      {{"show", "a\\b"}, "read under another name"},
      {{"show", ""}, "the entry name is empty"},
      {{"delete", "(DEFAULT)"}, "would erase the whole [Defaults] section"},
      {{"set-defaults", "Time=24:00"}, "Time takes a time of day"},
      {{"set-defaults", "Time=12"}, "Time takes a time of day"},
      {{"set-defaults", "Time=-1:00"}, "Time takes a time of day"},
      {{"set-defaults", "Path=/x"}, "unknown key \"Path\""},
      {{"set-defaults", "BackupDir=/tmp/*"}, "contains \"*\""},
      {{"show"}, "usage: tarnbyctl show NAME"},
      {{"status", "extra"}, "usage: tarnbyctl status"},
      {{"frobnicate"}, "unknown command"},
      {{"--colour", "status"}, "unknown option"},
      {{"--port", "70000", "status"}, "--port takes a number from 1 to 65535"},
      {{"history", "a*b"}, "the entry name contains \"*\""},
      {{"history", "main", "0"}, "COUNT takes a number from 1 to 1000"},
      {{"history", "main", "5", "6"}, "usage: tarnbyctl history [NAME [COUNT]]"},
      {{}, "no command given"},
  };
  // One server serves all the cases, so the single Received() check after the loop proves that no
  // case sent even a handshake.
  Serve(ServiceAnswers());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    CtlResult r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(server_->Received(), "");
}

TEST_F(TarnbyctlTest, StoredValueTheProtocolCannotCarryBackIsNotWritten) {
  Answers answers = ServiceAnswers();
  std::vector<std::string> entry = kMainEntry;
  // Index 4 is the Password field of a READCONFIG reply.
  entry[4] = "pass*word";
  answers["READCONFIG*main"] = FakeRemoteServer::Reply(entry);
  Serve(answers);
  CtlResult r = Run({"set", "main", "Skip=1"});
  // The stored value cannot travel back inside a "*"-joined WRITECONFIG, so the command exits with
  // 1, a service-side failure, rather than 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Password of entry \"main\" contains \"*\""), std::string::npos) << r.err;
  // rfind with position 0 tests for a prefix: no received line may start with WRITECONFIG.
  for (const std::string& line : server_->Lines()) EXPECT_NE(line.rfind("WRITECONFIG", 0), 0u);

  // Giving a new password replaces the value that could not travel.
  answers["WRITECONFIG*main*db1*/srv/fb/main.fdb*%E_%D*SYSDBA*new* *IgnoreLimbo*1*1*0"] =
      FakeRemoteServer::Reply({"OK"});
  // The server is restarted so that its handler sees the added WRITECONFIG answer.
  Serve(answers);
  EXPECT_EQ(Run({"set", "main", "Skip=1", "Password=new"}).code, 0);
}

// Each case fails after contacting the service, and the message must appear on stderr. In the
// READCONFIG case the reply is one field short of ten. In the ENUMENTRIES case the count says 3
// but only one name follows. In the first HISTORY-row case the row stops after three fields.
TEST_F(TarnbyctlTest, FailuresReportedByTheServiceExitWithOne) {
  const struct {
    std::vector<std::string> args;
    Answers answers;
    std::string message;
  } cases[] = {
      {{"stop"}, {}, "could not signal the backup daemon"},  // STOPBACKUPSERVICE closes
      {{"set", "main", "Skip=1"},
       {{"READCONFIG*main", FakeRemoteServer::Close()}},
       "the service closed the connection"},
      {{"set", "main", "Skip=1"},
       {{"WRITECONFIG*main*db1*/srv/fb/main.fdb*%E_%D*SYSDBA*masterkey* *IgnoreLimbo*1*1*0",
         FakeRemoteServer::Reply({"CANCEL"})}},
       "could not write the entry"},
      {{"set-defaults", "Time=23:30"},
       {{"WRITEDEFAULTS*/var/backups/*/var/log/tarnby/*.fbk*233000",
         FakeRemoteServer::Reply({"ERROR", "Invalid argument to time encode"})}},
       "refused the defaults: Invalid argument to time encode"},
      {{"show", "nosuch"}, {}, "no entry named \"nosuch\""},
      {{"delete", "nosuch"}, {}, "no entry named \"nosuch\""},
      {{"show", "main"},
       {{"READCONFIG*main", FakeRemoteServer::Reply({"a", "b", "c", "d", "e", "f", "", "0", "0"})}},
       "lowered the service's protocol level"},
      {{"list"},
       {{"ENUMENTRIES", FakeRemoteServer::Reply({"3", "main"})}},
       "unexpected reply to ENUMENTRIES"},
      {{"status"},
       {{"HANDSHAKE*2", FakeRemoteServer::Reply({"1", "version=1", "servername=old"})}},
       "speaks protocol level 1"},
      {{"history"},
       {{"HISTORY", FakeRemoteServer::Reply({"ERROR", "The file \"/x\" is not a backup catalog"})}},
       "the service cannot read its backup catalog: The file \"/x\" is not a backup catalog"},
      {{"history"}, {}, "does not know the HISTORY command"},  // an older service closes
      {{"history"},
       {{"HISTORY", FakeRemoteServer::Reply({"1", "main*1*2026-12-09T02:00:00Z"})}},
       "unexpected HISTORY row"},
      {{"history"},
       {{"HISTORY", FakeRemoteServer::Reply({"1", "main*1*x****************%4"})}},
       "broken HISTORY field"},
      // Text from the service reaches the terminal only with control characters escaped.
      {{"list"},
       {{"ENUMENTRIES", FakeRemoteServer::Reply({"\x1b]0;owned\x07"})}},
       "unexpected reply to ENUMENTRIES: \"\\x1b]0;owned\\x07\""},
  };
  // An empty answers map keeps the healthy script, so for stop and "history" the unscripted
  // request is what closes the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Answers answers = ServiceAnswers();
    for (const auto& [line, answer] : c.answers) answers[line] = answer;
    Serve(answers);
    CtlResult r = Run(c.args);
    // Exit code 1 separates these failures from the usage errors, which exit with 2.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    server_.reset();
  }
}

// Decoded fields reach JSON whole: "*", "%" and line ends of an error text.
TEST_F(TarnbyctlTest, HistoryJsonCarriesDecodedFields) {
  // The history row has seventeen "*"-separated fields. %2A decodes to "*" in backup_file, and
  // %25, %0D, %0A decode to "%", CR and LF in error, which JSON then writes as \r\n.
  Answers answers = ServiceAnswers();
  answers["HISTORY*main"] = FakeRemoteServer::Reply(
      {"1",
       "main*7*2026-12-09T02:00:00Z**running*db1*/srv/fb/main.fdb*/b/m%2A.fbk*****none***"
       "a%25b%0D%0Ac*"});
  Serve(answers);
  CtlResult r = Run({"--json", "history", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Empty fields such as ended or backup_size come out as null, while the empty last field,
  // verify_message, comes out as an empty string.
  EXPECT_EQ(
      r.out,
      "{\"history\": [{\"entry\": \"main\", \"id\": 7, \"started\": \"2026-12-09T02:00:00Z\", "
      "\"ended\": null, \"result\": \"running\", \"server\": \"db1\", \"database\": "
      "\"/srv/fb/main.fdb\", \"backup_file\": \"/b/m*.fbk\", \"backup_size\": null, "
      "\"compressed_file\": null, \"compressed_size\": null, \"log_file\": null, "
      "\"verification\": \"none\", \"verified_at\": null, \"deleted_at\": null, \"error\": "
      "\"a%b\\r\\nc\", \"verify_message\": \"\"}]}\n");
}

// Runs the built program as a child process, so the exit codes are those a shell sees: 0 for help,
// 2 for a refused value, 1 when nothing answers on the port.
TEST(TarnbyctlProgramTest, ExitCodesAsAShellSeesThem) {
  CtlResult help = RunCtlProgram(0, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: tarnbyctl"), std::string::npos);

  CtlResult usage = RunCtlProgram(0, {"set", "main", "Path=a*b"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("contains \"*\""), std::string::npos) << usage.err;

  // FreeLocalPort gives a port with no listener, so connecting fails and the error names
  // 127.0.0.1.
  CtlResult unreachable = RunCtlProgram(testing::FreeLocalPort(), {"status"});
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_NE(unreachable.err.find("cannot connect to 127.0.0.1 port"), std::string::npos)
      << unreachable.err;

  // There is no fixture in this test, so the handler rebuilds ServiceAnswers for each line it is
  // asked about.
  FakeRemoteServer server([](const std::string& line) {
    Answers answers = ServiceAnswers();
    auto found = answers.find(line);
    return found == answers.end() ? FakeRemoteServer::Close() : found->second;
  });
  CtlResult status = RunCtlProgram(server.port(), {"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "Backup daemon on dbhost: RUNNING\n");
}

}  // namespace
}  // namespace tarnby
