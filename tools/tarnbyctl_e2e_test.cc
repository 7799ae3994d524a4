// tarnbyctl end to end: the installed-to-be program against a real remotetarnby
// and a real tarnby on 127.0.0.1, each command as an administrator types it,
// checked on screen, in the configuration file and in the daemon's log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "testsupport/child_process.h"
#include "testsupport/syslog_catcher.h"
#include "testsupport/temp_dir.h"

namespace tarnby::testing {
namespace {

using namespace std::chrono_literals;

// The ident under which the daemon's syslog records arrive; DaemonInfoCount and the reload test
// match records against it.
constexpr char kDaemonIdent[] = "Tarnby backup scheduler";

// True when process pid holds the IPv4 socket listening on port. Connecting is
// no proof: after a port clash the listener could be somebody else.
bool ListensOn(pid_t pid, int port) {
  // First collects the socket inodes of /proc/net/tcp rows that are in state 0A, the listening
  // state, and bound to port.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Columns in table order; local has the form "hexaddress:hexport", so port 8080 appears as
    // ":1F90".
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    // The port is parsed as hexadecimal, so ":1F90" compares equal to 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  // Then looks for one of those inodes among the process's descriptors, whose links read
  // "socket:[inode]". An unreadable fd directory, such as that of a vanished process, gives false.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = fd_dir + "/" + entry->d_name;
    // readlink writes no terminating NUL, so the string is built from its returned length n.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    for (const std::string& inode : inodes) found = found || text == "socket:[" + inode + "]";
  }
  closedir(dir);
  return found;
}

// The value of key in [section] of an INI text; nullopt when absent.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  // Remembers the latest section header. Inside the wanted section, a line matches only when it
  // begins with "key=" exactly, so "Path" does not match "PathX=x". The first match wins.
  std::istringstream lines(text);
  std::string line, current;
  while (std::getline(lines, line)) {
    // Dropping a trailing CR lets CR LF files compare like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
    } else if (current == section && line.compare(0, key.size() + 1, key + "=") == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// Just enough of a JSON reader to tell that a text is one well-formed value.
class JsonChecker {
 public:
  static bool Valid(const std::string& text) {
    JsonChecker checker(text);
    // The comma operator runs Blanks only after Value succeeds. The text must then be used up, so
    // "1 2" fails and "{}\n" passes.
    return checker.Value() && (checker.Blanks(), checker.at_ == text.size());
  }

 private:
  explicit JsonChecker(const std::string& text) : text_(text) {}
  void Blanks() {
    while (at_ < text_.size() && isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks first, so any token may be preceded by whitespace.
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  // Does not skip blanks; Value skips them before calling it.
  bool Word(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  // Raw bytes below 0x20 make the string invalid. After a backslash only the next character is
  // checked against the escape letters.
  bool String() {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ >= text_.size() || std::string("\"\\/bfnrtu").find(text_[at_]) == std::string::npos)
          return false;
        ++at_;
      }
    }
    return false;
  }
  template <typename Item>
  bool Sequence(char close, Item item) {
    // Allows an empty "[]" or "{}". After a comma another item must follow, so "[1,]" fails.
    if (Take(close)) return true;
    do {
      if (!item()) return false;
    } while (Take(','));
    return Take(close);
  }
  bool Value() {
    Blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return String();
    if (c == '{') {
      ++at_;
      // Each member is a string key, a colon and any value.
      return Sequence('}', [&] { return String() && Take(':') && Value(); });
    }
    if (c == '[') {
      ++at_;
      return Sequence(']', [&] { return Value(); });
    }
    if (Word("true") || Word("false") || Word("null")) return true;
    // Numbers are an optional '-' and digits only. "1.5" leaves ".5" unread, so Valid fails, and a
    // lone "-" fails because the last character taken must be a digit.
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() && isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    return at_ > start && isdigit(static_cast<unsigned char>(text_[at_ - 1]));
  }

  const std::string& text_;
  size_t at_ = 0;
};

// "hh:mm" hours from now on the local clock: a schedule time no round reaches
// while the test runs.
std::string TimeFromNow(int hours) {
  // Local clock arithmetic: at 14:20 local time, TimeFromNow(12) gives "02:20".
  const std::time_t later = std::time(nullptr) + hours * 3600;
  std::tm local{};
  localtime_r(&later, &local);
  // "hh:mm" plus the terminator fits in 8 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

struct CtlResult {
  int code = -1;
  std::string out, err;
};

class TarnbyctlEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the children's records out of the machine's log; only the reload
    // test needs what it catches.
    catcher_ = SyslogCatcher::Start(&no_catcher_);
    // Defaults, a schedule 12 hours ahead so no backup round starts during a test, and two
    // entries: main with every field set and other with only a Path.
    config_ = dir_.File("tarnby.cfg");
    pid_file_ = dir_.File("tarnby.pid");
    schedule_ = TimeFromNow(12) + ":00";
    WriteFile(config_,
              "[Defaults]\n"
              "BackupDir=" + dir_.File("backups/") + "\n"
              "Logdir=" + dir_.File("logs/") + "\n"
              "BackupExtension=.fbk\n"
              "[Schedule]\n"
              "Time=" + schedule_ + "\n"
              "[main]\n"
              "ServerName=db1\n"
              "Path=/srv/fb/main.fdb\n"
              "BackupFile=%E_%D\n"
              "UserName=SYSDBA\n"
              "Password=masterkey\n"
              "Options=IgnoreLimbo\n"
              "Compress=1\n"
              "Skip=0\n"
              "DaysOfWeek=0\n"
              "[other]\n"
              "Path=employee\n");
    WriteFile(dir_.File("remotetarnby.cfg"), "[Params]\nBindAddress=127.0.0.1\n");

    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TARNBY_PATH, "-c", config_, "-p", pid_file_},
        dir_.File("tarnby.out"), dir_.File("tarnby.err"));
    // Ready once the pid file holds this daemon's own pid. If the daemon ends first, the assertion
    // fails and shows its stderr.
    ASSERT_TRUE(WaitUntil([&] {
      return daemon_->Ended() ||
             (FileExists(pid_file_) && ReadFile(pid_file_) == std::to_string(daemon_->pid()));
    }) && !daemon_->Ended())
        << "tarnby did not come up: " << ReadFile(dir_.File("tarnby.err"));
    StartRemote();
  }

  // A port found free may be taken before remotetarnby binds it; then it exits
  // and another port is tried.
  void StartRemote() {
    std::string failures;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int port = FreeLocalPort();
      remote_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{REMOTETARNBY_PATH, "-l", std::to_string(port), "-c", config_,
                                   "-p", pid_file_},
          dir_.File("remote.out"), dir_.File("remote.err"),
          std::vector<std::string>{"TARNBY_REMOTE_SETTINGS=" + dir_.File("remotetarnby.cfg")});
      const pid_t pid = remote_->pid();
      // Waits either for the listener to appear or for the process to exit, for instance after
      // losing the port to someone else.
      WaitUntil([&] { return ListensOn(pid, port) || remote_->Ended(); });
      // Checks again after the wait, because WaitUntil may also have ended on its time bound.
      if (!remote_->Ended() && ListensOn(pid, port)) {
        port_ = port;
        return;
      }
      // Collects each attempt's stderr for the failure message; up to ten ports are tried.
      failures += "port " + std::to_string(port) + ": " + ReadFile(dir_.File("remote.err"));
      remote_.reset();
    }
    FAIL() << "remotetarnby did not listen:\n" << failures;
  }

  CtlResult Ctl(std::vector<std::string> args, int port = 0) {
    // Every run gets the chosen port and a 20-second timeout; port 0 means the service started in
    // SetUp. The output files are reused, so each run overwrites the last one's output.
    args.insert(args.begin(), {TARNBYCTL_PATH, "--port", std::to_string(port ? port : port_),
                               "--timeout", "20"});
    ChildProcess ctl(args, dir_.File("ctl.out"), dir_.File("ctl.err"));
    CtlResult r;
    // Waits up to 60 seconds for tarnbyctl to exit.
    r.code = ctl.ExitCode(60s);
    r.out = ReadFile(dir_.File("ctl.out"));
    r.err = ReadFile(dir_.File("ctl.err"));
    return r;
  }

  // Polls status until it reads want; returns the last status line seen.
  std::string AwaitStatus(const std::string& want) {
    // The full line status prints, host name included, so a state matches only as the whole line.
    const std::string line = "Backup daemon on " + HostName() + ": " + want + "\n";
    std::string seen;
    // Each poll runs a whole tarnbyctl process. The last output is returned even when WaitUntil
    // gives up, so the caller's EXPECT shows what was actually seen.
    WaitUntil([&] {
      seen = Ctl({"status"}).out;
      return seen == line;
    });
    return seen;
  }

  static std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps a NUL at the end even when the name is
    // truncated.
    gethostname(name, sizeof name - 1);
    return name;
  }

  // How many of the daemon's info records so far start with prefix.
  int DaemonInfoCount(const std::string& prefix) {
    int count = 0;
    for (const SyslogRecord& r : catcher_->Records())
      count += r.ident == kDaemonIdent && r.message.rfind("[Info] " + prefix, 0) == 0;
    return count;
  }

  // Destroyed in reverse: the children go before the catcher and the directory.
  TempDir dir_;
  // Receives the reason when the catcher could not start; the reload test skips with it.
  std::string no_catcher_;
  std::unique_ptr<SyslogCatcher> catcher_;
  std::string config_, pid_file_, schedule_;
  std::unique_ptr<ChildProcess> daemon_, remote_;
  // The port remotetarnby listens on, set by StartRemote.
  int port_ = 0;
};

TEST_F(TarnbyctlEndToEndTest, EntriesListShowSetAndDelete) {
  CtlResult r = Ctl({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // list keeps the order of the sections in the file.
  EXPECT_EQ(r.out, "main\nother\n");

  r = Ctl({"show", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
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

  // Only the named fields change; the rest is read back from the service first.
  r = Ctl({"set", "main", "skip=yes", "DaysOfWeek=Mon,Fri", "LogFile=/var/log/%E.log",
           "Password=s3cret", "Options=MetadataOnly,ignorelimbo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Entry \"main\" saved.\n");
  const std::string text = ReadFile(config_);
  const struct {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } on_disk[] = {
      {"main", "ServerName", "db1"},        {"main", "Path", "/srv/fb/main.fdb"},
      {"main", "BackupFile", "%E_%D"},      {"main", "LogFile", "/var/log/%E.log"},
      {"main", "UserName", "SYSDBA"},       {"main", "Options", "IgnoreLimbo,MetadataOnly"},
      {"main", "Compress", "1"},            {"main", "Skip", "1"},
      {"main", "DaysOfWeek", "34"},         {"other", "Path", "employee"},
      {"other", "Skip", std::nullopt},      {"Schedule", "Time", schedule_},
  };
  // Options come back in a fixed order and spelling whatever was typed, and DaysOfWeek "Mon,Fri"
  // is stored as 34. The untouched entry other gains no Skip key, and the schedule stays as it
  // was.
  for (const auto& want : on_disk) {
    SCOPED_TRACE(std::string(want.section) + "/" + want.key);
    EXPECT_EQ(IniValue(text, want.section, want.key), want.value) << text;
  }
  // The password is stored scrambled, never in clear.
  const std::optional<std::string> stored = IniValue(text, "main", "Password");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("*+*", 0), 0u) << *stored;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

  // --show-password prints the typed value, so the scrambled form on disk must read back as
  // "s3cret".
  r = Ctl({"--show-password", "show", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* row : {"LogFile:     /var/log/%E.log\n", "Password:    s3cret\n",
                          "Options:     IgnoreLimbo,MetadataOnly\n", "Skip:        yes\n",
                          "DaysOfWeek:  34 (Mon,Fri)\n", "Path:        /srv/fb/main.fdb\n"})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << " in\n" << r.out;

  // set on a new name creates the entry.
  r = Ctl({"set", "fresh", "Path=/srv/fb/fresh.fdb", "Password=x"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A new entry is appended after the existing ones.
  EXPECT_EQ(Ctl({"list"}).out, "main\nother\nfresh\n");

  r = Ctl({"delete", "other"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Entry \"other\" deleted.\n");
  EXPECT_EQ(Ctl({"list"}).out, "main\nfresh\n");
  // The whole section is gone from the file, not just hidden from list.
  EXPECT_EQ(ReadFile(config_).find("[other]"), std::string::npos) << ReadFile(config_);

  // Both commands on a deleted name fail with exit code 1 and name the missing entry.
  for (const char* command : {"delete", "show"}) {
    SCOPED_TRACE(command);
    r = Ctl({command, "other"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no entry named \"other\""), std::string::npos) << r.err;
  }
}

TEST_F(TarnbyctlEndToEndTest, DefaultsShowAndSet) {
  CtlResult r = Ctl({"defaults"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "BackupDir:       " + dir_.File("backups/") + "\n" +
                       "Logdir:          " + dir_.File("logs/") + "\n" +
                       "BackupExtension: .fbk\n" +
                       "Time:            " + schedule_ + "\n");

  // Eleven hours ahead stays clear of any round and differs from the 12-hour schedule set in
  // SetUp; the file stores it with ":00" seconds.
  const std::string later = TimeFromNow(11);
  r = Ctl({"set-defaults", "Time=" + later, "BackupExtension=.gbk"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Defaults saved.\n");
  const std::string text = ReadFile(config_);
  EXPECT_EQ(IniValue(text, "Schedule", "Time"), later + ":00") << text;
  EXPECT_EQ(IniValue(text, "Defaults", "BackupExtension"), ".gbk") << text;
  // Keys that were not named keep their values, and the entries stay untouched.
  EXPECT_EQ(IniValue(text, "Defaults", "BackupDir"), dir_.File("backups/")) << text;
  EXPECT_EQ(IniValue(text, "main", "Path"), "/srv/fb/main.fdb") << text;

  r = Ctl({"defaults"});
  EXPECT_NE(r.out.find("Time:            " + later + ":00\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BackupExtension: .gbk\n"), std::string::npos) << r.out;
}

// Without Logdir in the file the log directory follows BackupDir; changing
// BackupDir must not pin it to the old directory.
TEST_F(TarnbyctlEndToEndTest, LogdirThatFollowedBackupDirMovesWithIt) {
  // The file is rewritten with no [Defaults] section, so Logdir falls back to BackupDir.
  WriteFile(config_, "[Schedule]\nTime=" + schedule_ + "\n[main]\nPath=/srv/fb/main.fdb\n");
  const std::string backups = dir_.File("backups/");
  CtlResult r = Ctl({"set-defaults", "BackupDir=" + backups});
  EXPECT_EQ(r.code, 0) << r.err;
  // The tool reports that Logdir followed along, then stores both keys explicitly with the new
  // directory.
  EXPECT_EQ(r.out, "Logdir moves with BackupDir to \"" + backups +
                       "\" (it was the same directory).\nDefaults saved.\n");
  const std::string text = ReadFile(config_);
  EXPECT_EQ(IniValue(text, "Defaults", "BackupDir"), backups) << text;
  EXPECT_EQ(IniValue(text, "Defaults", "Logdir"), backups) << text;
  r = Ctl({"defaults"});
  EXPECT_NE(r.out.find("Logdir:          " + backups + "\n"), std::string::npos) << r.out;
}

// --json appears both before and after the command word, so both positions are covered.
TEST_F(TarnbyctlEndToEndTest, JsonOutputIsWellFormedAndCarriesTheData) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> holds;
  } cases[] = {
      {{"--json", "status"}, {"\"status\": \"RUNNING\""}},
      {{"list", "--json"}, {"\"entries\": [\"main\", \"other\"]"}},
      {{"--json", "show", "main"},
       {"\"Path\": \"/srv/fb/main.fdb\"", "\"Password\": \"********\"", "\"Compress\": true",
        "\"DaysOfWeek\": 0"}},
      {{"--json", "defaults"}, {"\"BackupExtension\": \".fbk\"", "\"Time\": \"" + schedule_ + "\""}},
      {{"--json", "set", "other", "Skip=1", "Password=p"}, {"\"result\": \"OK\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CtlResult r = Ctl(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(JsonChecker::Valid(r.out)) << r.out;
    for (const std::string& part : c.holds) EXPECT_NE(r.out.find(part), std::string::npos) << r.out;
  }
}

TEST_F(TarnbyctlEndToEndTest, RefusedValueWritesNothing) {
  const std::string before = ReadFile(config_);
  // "\x01" "DBA" is split so that the hex escape ends at 01; as one literal, D, B and A would be
  // read as more hex digits.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"set", "main", "Path=/srv/fb/a*b.fdb"}, "contains \"*\""},
      {{"set", "main", "Skip=1", "UserName=SYS\x01" "DBA"}, "control character"},
      {{"set", "ma*in", "Skip=1"}, "contains \"*\""},
      {{"set-defaults", "BackupDir=/var/*/"}, "contains \"*\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CtlResult r = Ctl(c.args);
    EXPECT_NE(r.code, 0);
    // Errors carry the program's prefix on stderr, and stdout stays empty.
    EXPECT_EQ(r.err.rfind("tarnbyctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The file must be byte for byte what it was before the refused commands.
  EXPECT_EQ(ReadFile(config_), before);
  EXPECT_EQ(Ctl({"list"}).out, "main\nother\n");
}

TEST_F(TarnbyctlEndToEndTest, StatusPauseResumeStop) {
  EXPECT_EQ(AwaitStatus("RUNNING"), "Backup daemon on " + HostName() + ": RUNNING\n");

  CtlResult r = Ctl({"pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Backup daemon paused.\n");
  EXPECT_EQ(AwaitStatus("PAUSED"), "Backup daemon on " + HostName() + ": PAUSED\n");

  r = Ctl({"resume"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Backup daemon resumed.\n");
  EXPECT_EQ(AwaitStatus("RUNNING"), "Backup daemon on " + HostName() + ": RUNNING\n");

  r = Ctl({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stop signal sent to the backup daemon.\n");
  // Success needs a clean exit with status 0 and the pid file removed.
  const std::optional<int> status = daemon_->WaitExit();
  ASSERT_TRUE(status) << "tarnby still runs after stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(FileExists(pid_file_));
  r = Ctl({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // status still exits 0 with no daemon left, but reports UNKNOWN.
  EXPECT_EQ(r.out, "Backup daemon on " + HostName() + ": UNKNOWN\n");

  // With no daemon left, control commands fail loudly.
  for (const char* command : {"stop", "pause", "resume", "reload"}) {
    SCOPED_TRACE(command);
    r = Ctl({command});
    EXPECT_EQ(r.code, 1);
    // Each of the four fails with exit code 1 and the same message, since the service could not
    // signal any daemon.
    EXPECT_NE(r.err.find("could not signal the backup daemon"), std::string::npos) << r.err;
  }
  // The service itself goes on serving.
  EXPECT_EQ(Ctl({"list"}).out, "main\nother\n");
}

TEST_F(TarnbyctlEndToEndTest, ReloadMakesTheDaemonRereadItsSchedule) {
  // Without a syslog catcher the daemon's records cannot be seen, so the test is skipped with the
  // reason.
  if (!catcher_) GTEST_SKIP() << no_catcher_;
  // The daemon logs this each time it arms its timer; a count of 1 is the arming at startup.
  const std::string armed = "Initialized timer. Next timer tick scheduled in ";
  int count = 0;
  ASSERT_TRUE(WaitUntil([&] { count = DaemonInfoCount(armed);
    return count == 1; }));

  // Changing the schedule first gives the reload a new time to arm.
  ASSERT_EQ(Ctl({"set-defaults", "Time=" + TimeFromNow(10)}).code, 0);
  CtlResult r = Ctl({"reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Backup daemon told to re-read its schedule.\n");
  EXPECT_TRUE(catcher_->WaitForMessage(kDaemonIdent,
                                       "[Info] Got configuration change message. Re-read config",
                                       kWaitBound));
  // Exactly two armings: the reload must arm the timer once more, and only once.
  EXPECT_TRUE(WaitUntil([&] { count = DaemonInfoCount(armed);
    return count == 2; }))
      << "the timer was armed " << count << " times";
  EXPECT_FALSE(daemon_->Ended());
}

TEST_F(TarnbyctlEndToEndTest, UnreachableServiceFailsClearly) {
  // A port with no listener. Every command, set and stop included, must fail at connect time with
  // exit code 1 and nothing on stdout, while the daemon keeps running.
  const int nobody = FreeLocalPort();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"list"}, {"set", "main", "Skip=1"}, {"stop"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CtlResult r = Ctl(args, nobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot connect to 127.0.0.1 port " + std::to_string(nobody)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(daemon_->Ended());
}

// history: rows of the daemon's catalog through the real service, as text and JSON.
TEST_F(TarnbyctlEndToEndTest, HistoryShowsTheCatalogRows) {
  using namespace std::chrono;
  const std::string catalog_file = dir_.File("state/catalog.db");
  std::string config = ReadFile(config_);
  // Inserts CatalogFile right after the header; 11 is the length of "[Defaults]\n".
  config.replace(config.find("[Defaults]\n"), 11, "[Defaults]\nCatalogFile=" + catalog_file + "\n");
  WriteFile(config_, config);

  // With no rows recorded yet, history still exits 0 and says there is nothing for the entry.
  CtlResult none = Ctl({"history", "main"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No backup attempts of entry \"main\" in the catalog.\n");

  // A fixed day in UTC keeps the expected text independent of the clock.
  const sys_days day = 2026y / 12 / 9;
  {
    // The catalog closes at the end of this block, before tarnbyctl reads it. It records main ok
    // with 2048 bytes in 75 s, main failed after 3 s with an error holding a line feed and '*',
    // and other ok.
    Catalog catalog(catalog_file);
    int64_t id = catalog.BeginAttempt(
        {"main", day + 2h, "db1", "/srv/fb/main.fdb", "/b/main_2026-12-09.fbk", ""});
    catalog.RecordBackupSize(id, 2048);
    catalog.FinishAttempt(id, AttemptResult::kOk, "", day + 2h + 75s);
    id = catalog.BeginAttempt(
        {"main", day + 26h, "db1", "/srv/fb/main.fdb", "/b/main_2026-12-10.fbk", ""});
    catalog.FinishAttempt(id, AttemptResult::kFailed,
                          "Unable to complete network request to host \"db1\".\n*Failed",
                          day + 26h + 3s);
    id = catalog.BeginAttempt({"other", day + 3h, "", "employee", "/b/other.fbk", ""});
    catalog.FinishAttempt(id, AttemptResult::kOk, "", day + 3h + 1s);
  }

  CtlResult text = Ctl({"history", "main"});
  EXPECT_EQ(text.code, 0) << text.err;
  // Newest first. 2048 bytes show as "2.0 KiB" and 75 s as "00:01:15"; a missing size shows as
  // "-". The line feed prints as "\x0a", so each row stays on one line.
  EXPECT_EQ(
      text.out,
      "ENTRY  STARTED (UTC)        RESULT  DURATION  SIZE     VERIFIED  FILE                    "
      "NOTE\n"
      "main   2026-12-10 02:00:00  failed  00:00:03  -        none      /b/main_2026-12-10.fbk  "
      "Unable to complete network request to host \"db1\".\\x0a*Failed\n"
      "main   2026-12-09 02:00:00  ok      00:01:15  2.0 KiB  none      /b/main_2026-12-09.fbk\n");
  // A limit of 1 keeps only main's newest row.
  CtlResult newest = Ctl({"history", "main", "1"});
  EXPECT_EQ(newest.code, 0) << newest.err;
  EXPECT_EQ(newest.out.find("2026-12-09"), std::string::npos) << newest.out;

  CtlResult json = Ctl({"--json", "history"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(JsonChecker::Valid(json.out)) << json.out;
  // The line feed and the '*' travel %XX-encoded on the wire and come out in JSON as \n and a
  // plain '*'.
  EXPECT_NE(json.out.find(
                "\"error\": \"Unable to complete network request to host \\\"db1\\\".\\n*Failed\""),
            std::string::npos)
      << json.out;
  // With no name every entry's rows are listed; other's row has id 3 as the third attempt begun.
  EXPECT_NE(json.out.find("{\"entry\": \"other\", \"id\": 3, "), std::string::npos) << json.out;
}

}  // namespace
}  // namespace tarnby::testing
