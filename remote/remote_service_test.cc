/*
 * Tests the remote service's settings handling in the test process and the built remotetarnby
 * program as a child process. The unit tests call ScanPortOverride, ReadRemoteSettings,
 * ParseSettingsInteger and GetRemoteSettingsFileName directly, and check ParseSettingsInteger
 * against ConfigFile::ReadInteger on the same text. RemoteProgramTest starts the program with its
 * settings file named through TARNBY_REMOTE_SETTINGS, waits until it answers ENUMENTRIES, talks to
 * it over TCP, then stops it with a signal and checks the exit status and standard error. BusyPort
 * keeps a port bound so that a bind can fail.
 */
#include "remote/remote_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config_file.h"
#include "remote/daemon_control.h"
#include "remote/command_server.h"
#include "testsupport/child_process.h"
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
using namespace std::chrono_literals;

// A program name is put first because ScanPortOverride starts at index 1. args is a by-value copy
// that lives through the call, so the char pointers into it stay valid.
uint16_t PortOverrideOf(std::vector<std::string> args) {
  args.insert(args.begin(), "remotetarnby");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ScanPortOverride(static_cast<int>(argv.size()), argv.data());
}

// An error that ends the service is reported as "remotetarnby: <kind>: <message>",
// the kinds named as they always were.
TEST(LastWordsTest, KindsOfTheServiceKeepTheirShownNames) {
  EXPECT_EQ(ErrorKindName(SocketError("x")), "ESocketError");
  EXPECT_EQ(ErrorKindName(DaemonControlError("x")), "EServiceManager");
  EXPECT_EQ(StopSignalReport(StopSignal::kInterrupt), "EControlC: Control-C hit");
  EXPECT_EQ(StopSignalReport(StopSignal::kQuit), "EQuit: Quit key hit");
}

TEST(RemoteSettingsTest, PortOverrideFromCommandLine) {
  // "-l -l 7" gives 7: the first "-l" takes "-l" as its value, which fails and gives 0, and the
  // second "-l" then takes 7.
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
  } cases[] = {
      {{}, 0},
      {{"-l", "5000"}, 5000},
      {{"-l", "0"}, 0},
      {{"-l", "abc"}, 0},
      {{"-l", "5000x"}, 0},
      {{"-c", "x", "-l"}, 0},
      {{"-l", "70000"}, 70000 & 0xFFFF},
      {{"-l", "-1"}, 0xFFFF},
      {{"-l", "1", "-l", "2"}, 2},
      {{"-L", "5"}, 0},
      {{"-l", "-l", "7"}, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PortOverrideOf(c.args), c.port) << ::testing::PrintToString(c.args);
}

TEST(RemoteSettingsTest, SettingsFile) {
  TempDir dir;
  const std::string file = dir.File("remote.cfg");
  // The file has not been written yet, so every default is expected.
  RemoteSettings missing = ReadRemoteSettings(file);
  EXPECT_EQ(missing.port, 3070);
  EXPECT_EQ(missing.bind_address, "0.0.0.0");
  EXPECT_TRUE(missing.allowed_clients.empty());
  EXPECT_EQ(missing.max_connections, 0);
  EXPECT_EQ(missing.idle_timeout, 0s);

  // The hex cases read 0x0FA3 as 4003 and 0X1f90 as 8080. Any Port that fails to parse, or sits
  // outside [Params], gives 3070.
  struct Case {
    const char* content;
    int32_t port;
  } ports[] = {
      {"[Params]\nPort=4000\n", 4000},
      {"[Params]\nPort = 4001 \n", 4001},
      {"[Params]\nPort=+4002\n", 4002},
      {"[Params]\nPort=0x0FA3\n", 4003},  // the configuration file's integers take hex
      {"[Params]\nPort=0X1f90\n", 8080},
      {"[Params]\nPort=0\n", 0},
      {"[Params]\nPort=abc\n", 3070},
      {"[Params]\nPort=0x\n", 3070},
      {"[Params]\nPort=0x1G\n", 3070},
      {"[Params]\nPort=4000x\n", 3070},
      {"[Other]\nPort=4000\n", 3070},
      {"[Params]\nBindAddress=127.0.0.1\n", 3070},
  };
  for (const Case& c : ports) {
    WriteFile(file, c.content);
    EXPECT_EQ(ReadRemoteSettings(file).port, c.port) << c.content;
  }

  WriteFile(file,
            "[Params]\nBindAddress=127.0.0.1\nAllowedClients= 10.1.2.3 ,192.168.0.0/16,,\n"
            "MaxConnections=20\n");
  RemoteSettings restricted = ReadRemoteSettings(file);
  EXPECT_EQ(restricted.bind_address, "127.0.0.1");
  EXPECT_EQ(restricted.allowed_clients, (Lines{"10.1.2.3", "192.168.0.0/16"}));
  EXPECT_EQ(restricted.max_connections, 20);

  WriteFile(file, "[Params]\nMaxConnections=0x10\nIdleTimeout=300\n");
  EXPECT_EQ(ReadRemoteSettings(file).max_connections, 16);
  EXPECT_EQ(ReadRemoteSettings(file).idle_timeout, 300s);
  for (const char* key : {"MaxConnections", "IdleTimeout"}) {
    // "0xFFFFFFFF" parses to -1, so it fails as negative; "", "many" and "5s" fail to parse. The
    // message names the key, the raw text and the file.
    for (const char* bad : {"many", "-1", "0xFFFFFFFF", "", "5s"}) {
      WriteFile(file, std::string("[Params]\n") + key + "=" + bad + "\n");
      try {
        ReadRemoteSettings(file);
        ADD_FAILURE() << key << "=" << bad << " was taken";
      } catch (const ConvertError& e) {
        EXPECT_EQ(e.Message(), std::string("Invalid ") + key + " \"" + bad + "\" in " + file);
      }
    }
  }
}

// The settings file is read by the configuration file's rules, so its integers
// are what the configuration reader makes of the same text (which reads a text
// that is no integer as 0).
TEST(RemoteSettingsTest, IntegersReadAsTheConfigurationFileReadsThem) {
  // Each text is parsed directly and also written as key k<i>, then read back with
  // ConfigFile::ReadInteger. Where ParseSettingsInteger gives nullopt, the reader's value is 0.
  const std::optional<int32_t> none;
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"12", 12},           {"-5", -5},         {"+7", 7},          {"00012", 12},
      {"0", 0},             {"-0", 0},          {"0x0", 0},         {"0x7F", 127},
      {"0X7f", 127},        {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},               {"0x100000000", none}, {"2147483648", none},
      {"0x", none},         {"0x1G", none},     {"-0x5", none},     {"+-3", none},
      {"abc", none},        {"1 2", none},      {"", none},
  };
  TempDir dir;
  const std::string file = dir.File("remote.cfg");
  std::string content = "[Params]\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    content += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  WriteFile(file, content);
  ConfigFile config(file, true);
  config.SetSection("Params");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ParseSettingsInteger(cases[i].text), cases[i].value) << cases[i].text;
    EXPECT_EQ(config.ReadInteger("k" + std::to_string(i)), cases[i].value.value_or(0))
        << cases[i].text;
  }
}

TEST(RemoteSettingsTest, SettingsFileLocation) {
  // The environment is process-wide, so the variable is saved and restored. The expected home path
  // adds a "/" only when HOME lacks a trailing one.
  const char* saved = getenv("TARNBY_REMOTE_SETTINGS");
  std::string saved_value = saved ? saved : "";
  setenv("TARNBY_REMOTE_SETTINGS", "/tmp/elsewhere.cfg", 1);
  EXPECT_EQ(GetRemoteSettingsFileName(), "/tmp/elsewhere.cfg");
  unsetenv("TARNBY_REMOTE_SETTINGS");
  const char* home = getenv("HOME");
  EXPECT_EQ(GetRemoteSettingsFileName(),
            getuid() == 0 ? std::string("/etc/remotetarnby.cfg")
                          : std::string(home && *home ? home : "") +
                                (home && std::string(home).ends_with("/") ? "" : "/") +
                                ".remotetarnby.cfg");
  if (saved) setenv("TARNBY_REMOTE_SETTINGS", saved_value.c_str(), 1);
}

// The real remotetarnby, with its settings file, configuration and PID file in a
// temporary directory.
class RemoteProgramTest : public ::testing::Test {
 protected:
  // Only the paths are set here. Tests that need settings write the file; in the others it does
  // not exist, so the defaults apply.
  void SetUp() override {
    settings_file_ = dir_.File("remotetarnby.cfg");
    stderr_file_ = dir_.File("stderr.txt");
  }

  // Starts the program with args after the file options.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {REMOTETARNBY_PATH, "-c", dir_.File("tarnby.cfg"), "-p",
                                     dir_.File("tarnby.pid")};
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = std::make_unique<ChildProcess>(
        argv, stderr_file_, stderr_file_,
        std::vector<std::string>{"TARNBY_REMOTE_SETTINGS=" + settings_file_});
  }

  // True once the program answers on port (false when it ended first).
  bool Answers(int port) {
    // WaitUntil also succeeds when the program has ended, so the check after it tells an answer
    // apart from an early exit.
    return WaitUntil([&] {
      if (program_->Ended()) return true;
      try {
        TcpClient client(port);
        return client.Command("ENUMENTRIES").has_value();
      } catch (const std::exception&) {
        return false;
      }
    }) && !program_->Ended();
  }

  // Sends signal and returns the program's wait status.
  int StopWith(int signal) {
    program_->Signal(signal);
    // nullopt means the program had not exited; -1 is returned then.
    std::optional<int> status = program_->WaitExit();
    EXPECT_TRUE(status) << "still running after signal " << signal;
    return status.value_or(-1);
  }

  std::string Stderr() const { return ReadFile(stderr_file_); }

  TempDir dir_;
  std::string settings_file_;
  std::string stderr_file_;
  std::unique_ptr<ChildProcess> program_;
};

// A listening socket on all addresses that keeps a port busy.
class BusyPort {
 public:
  // sin_addr stays zero, which is INADDR_ANY. SOCK_CLOEXEC keeps the socket out of the started
  // program.
  explicit BusyPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~BusyPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(RemoteProgramTest, DefaultPortWithoutSettingsLogsItAndEndsOnControlC) {
  std::string why;
  auto catcher = testing::SyslogCatcher::Start(&why);
  if (!catcher) GTEST_SKIP() << why;
  // The temporary BusyPort binds and is closed at once, so it only checks that 3070 is free.
  if (!BusyPort(3070).ok()) GTEST_SKIP() << "port 3070 is in use on this machine";

  Start({});
  ASSERT_TRUE(Answers(3070)) << Stderr();
  EXPECT_TRUE(catcher->WaitForMessage(
      "TARNBY remote configuration service",
      "[Info] TARNBY Remote configuration service listening on port 3070"));
  int status = StopWith(SIGINT);
  // A stop signal is still an exit with code 1, and the only line on standard error is the report.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(Stderr(), "remotetarnby: EControlC: Control-C hit\n");
}

// Run as "nobody" over a configuration it may write in a directory it may not
// change: WRITECONFIG still lands, in place, and the service logs that this write
// was not crash-safe.
TEST_F(RemoteProgramTest, InPlaceWriteIsLoggedAsNotCrashSafe) {
  // setpriv needs root to switch to uid and gid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as \"nobody\"";
  std::string why;
  auto catcher = testing::SyslogCatcher::Start(&why);
  if (!catcher) GTEST_SKIP() << why;
  const std::string config = dir_.File("tarnby.cfg");  // dir_ is root's, 0755
  WriteFile(config, "[Defaults]\nBackupDir=/var/backups/\n");
  // Mode 0666 lets nobody write the file, but not create a temporary file beside it in dir_. The
  // write must therefore go in place, and the unchanged inode checked below shows the file was not
  // replaced.
  ASSERT_EQ(0, chmod(config.c_str(), 0666));
  struct stat before {};
  ASSERT_EQ(0, stat(config.c_str(), &before));
  const int port = testing::FreeLocalPort();
  program_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", REMOTETARNBY_PATH, "-c", config, "-p",
                               dir_.File("tarnby.pid"), "-l", std::to_string(port)},
      stderr_file_, stderr_file_,
      std::vector<std::string>{"TARNBY_REMOTE_SETTINGS=" + settings_file_});
  ASSERT_TRUE(Answers(port)) << Stderr();

  TcpClient client(port);
  // Ten parameters: the entry name db1 plus nine fields. Without the tenth field the reply is
  // still "OK".
  EXPECT_EQ(Lines{"OK"},
            client.Command("WRITECONFIG*db1*localhost*/data/db1.fdb*%N.gbk*SYSDBA*masterkey*1*"
                           "IgnoreLimbo*0*1")
                .value_or(Lines{}));
  EXPECT_NE(std::string::npos, ReadFile(config).find("[db1]\nServerName=localhost\n"));
  struct stat after {};
  ASSERT_EQ(0, stat(config.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(catcher->WaitForMessage(
      "TARNBY remote configuration service",
      "[Warning] Rewrote \"" + config + "\" in place, which is not crash-safe: no temporary " +
          "file can be created in \"" + dir_.path() + "\" (Permission denied)"));
  StopWith(SIGINT);
}

TEST_F(RemoteProgramTest, PortFromSettingsAndCommandLine) {
  const int file_port = testing::FreeLocalPort();
  const int line_port = testing::FreeLocalPort();
  WriteFile(settings_file_, "[Params]\nPort=" + std::to_string(file_port) + "\n");
  // "-l 0" and "-l abc" both give 0, which means no override, and a lone "-l" has no value, so all
  // three fall back to the file's port.
  struct Case {
    std::vector<std::string> args;
    int port;
  } cases[] = {
      {{}, file_port},
      {{"-l", std::to_string(line_port)}, line_port},
      {{"-l", "0"}, file_port},
      {{"-l", "abc"}, file_port},
      {{"-l"}, file_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Start replaces program_, releasing the previous child, which has already exited.
    Start(c.args);
    EXPECT_TRUE(Answers(c.port)) << Stderr();
    int status = StopWith(SIGQUIT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(Stderr(), "remotetarnby: EQuit: Quit key hit\n");
  }
}

TEST_F(RemoteProgramTest, PortInUseEndsWithExitCodeOne) {
  const int port = testing::FreeLocalPort();
  BusyPort busy(port);
  ASSERT_TRUE(busy.ok());
  Start({"-l", std::to_string(port)});
  std::optional<int> status = program_->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // The bind failure raised by Run is reported with the kind name that ErrorKindName gives a
  // SocketError.
  EXPECT_EQ(Stderr(),
            "remotetarnby: ESocketError: Could not bind socket. Address and port are already in "
            "use.\n");
}

TEST_F(RemoteProgramTest, BadSettingsEndWithTheirMessage) {
  // ReadRemoteSettings keeps the item as plain text, so this message comes from later in start-up,
  // yet still ends the program with code 1.
  WriteFile(settings_file_, "[Params]\nAllowedClients=10.0.0.300\n");
  Start({"-l", std::to_string(testing::FreeLocalPort())});
  std::optional<int> status = program_->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(Stderr().find("Invalid allowed client address \"10.0.0.300\"."), std::string::npos)
      << Stderr();
}

TEST_F(RemoteProgramTest, TerminateKeepsItsDefaultAction) {
  const int port = testing::FreeLocalPort();
  Start({"-l", std::to_string(port)});
  ASSERT_TRUE(Answers(port)) << Stderr();
  // SIGTERM is not in the blocked set, so it keeps its default action and the program dies by the
  // signal with no report.
  for (int signal : {SIGTERM}) {
    int status = StopWith(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
  }
}

TEST_F(RemoteProgramTest, AllowedClientsAndConnectionLimit) {
  const int port = testing::FreeLocalPort();
  WriteFile(settings_file_,
            "[Params]\nBindAddress=127.0.0.1\nAllowedClients=127.0.0.2, 127.0.0.3\n"
            "MaxConnections=2\n");
  Start({"-l", std::to_string(port)});
  ASSERT_TRUE(WaitUntil([&] {
    try {
      TcpClient probe(port, "127.0.0.1", "127.0.0.2");
      return probe.Command("ENUMENTRIES").has_value();
    } catch (const std::exception&) {
      return false;
    }
  })) << Stderr();

  TcpClient refused(port);  // from 127.0.0.1
  // A refused client sees the connection closed with no bytes.
  EXPECT_EQ(refused.ReadUntilClosed(), "");

  auto first = std::make_unique<TcpClient>(port, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(first->Command("ENUMENTRIES"), Lines{"0"});
  // Refused while the probe's connection is still counted; let in once it is gone.
  std::unique_ptr<TcpClient> second;
  EXPECT_TRUE(WaitUntil([&] {
    second = std::make_unique<TcpClient>(port, "127.0.0.1", "127.0.0.3");
    return second->Command("ENUMENTRIES") == Lines{"0"};
  }));
  // first and second already fill MaxConnections=2.
  TcpClient third(port, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(third.ReadUntilClosed(), "") << "a third connection was let in";
  // Closing first frees a slot, which the retry loop below waits for.
  first.reset();
  EXPECT_TRUE(WaitUntil([&] {
    TcpClient again(port, "127.0.0.1", "127.0.0.2");
    return again.Command("ENUMENTRIES") == Lines{"0"};
  }));
}

// Silent connections that fill MaxConnections lock nobody out for longer than
// the idle time-out.
TEST_F(RemoteProgramTest, IdleConnectionsAreClosedAfterIdleTimeout) {
  const int port = testing::FreeLocalPort();
  // IdleTimeout=1 closes a silent connection after one second.
  WriteFile(settings_file_, "[Params]\nBindAddress=127.0.0.1\nMaxConnections=2\nIdleTimeout=1\n");
  Start({"-l", std::to_string(port)});
  ASSERT_TRUE(Answers(port)) << Stderr();

  // Both slots taken by clients that ask once (so they are surely let in) and
  // then fall silent without closing.
  std::vector<std::unique_ptr<TcpClient>> silent;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitUntil([&] {
      auto client = std::make_unique<TcpClient>(port);
      if (client->Command("ENUMENTRIES") != Lines{"0"}) return false;
      silent.push_back(std::move(client));
      return true;
    }));
  }
  // The administrator gets in once the silent ones are gone.
  EXPECT_TRUE(WaitUntil([&] {
    TcpClient admin(port);
    return admin.Command("ENUMENTRIES") == Lines{"0"};
  }));
  // Each silent client is closed by the server without receiving any bytes.
  for (auto& client : silent) EXPECT_EQ(client->ReadUntilClosed(), "");
}

// Errors are ignored, so a directory that cannot be read counts as 0.
size_t CountEntries(const std::string& directory) {
  size_t count = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory, error))
    ++count;
  return count;
}

TEST_F(RemoteProgramTest, HostileClientsNeverDisturbOthers) {
  const int port = testing::FreeLocalPort();
  Start({"-l", std::to_string(port)});
  ASSERT_TRUE(Answers(port)) << Stderr();
  const std::string proc = "/proc/" + std::to_string(program_->pid());
  // Settled once the probe's connection thread has gone: the main and the listener thread.
  WaitUntil([&] { return CountEntries(proc + "/task") <= 2; }, 5s);
  const size_t threads_before = CountEntries(proc + "/task");
  const size_t fds_before = CountEntries(proc + "/fd");

  TcpClient steady(port);
  // HANDSHAKE replies with three lines.
  EXPECT_EQ(steady.Command("HANDSHAKE*2").value_or(Lines{}).size(), 3u);

  {  // Binary bytes, with and without line ends.
    // A fixed seed makes the noise reproducible. Each round sends 1..3000 random bytes, and odd
    // rounds add an LF.
    std::mt19937 random(42);
    for (int round = 0; round < 20; ++round) {
      std::string noise(1 + random() % 3000, '\0');
      for (char& c : noise) c = static_cast<char>(random());
      TcpClient client(port);
      client.Send(noise);
      if (round % 2) client.Send("\n");
    }
  }
  {  // An endless line is cut off at the limit.
    TcpClient client(port);
    // Four chunks of 64 KiB are far beyond the 16384-byte limit. The loop stops early once Send
    // fails because the server has closed.
    std::string chunk(64 * 1024, 'A');
    for (int i = 0; i < 4 && client.Send(chunk); ++i) {
    }
    EXPECT_TRUE(client.ReadUntilClosed().has_value()) << "an endless line kept the connection";
  }
  {  // Half-closed: the reply to what was sent still arrives, then the server closes.
    TcpClient client(port);
    // Both lines arrive before the write side is shut. ENUMENTRIES replies with "0" and
    // READDEFAULTS with four fields, in that order.
    client.Send("ENUMENTRIES\r\nREADDEFAULTS\r\n");
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadReply(), Lines{"0"});
    EXPECT_EQ(client.ReadReply().value_or(Lines{}).size(), 4u);
    EXPECT_EQ(client.ReadUntilClosed(), "");
  }
  {  // 200 connections open at once, each asking something. They are opened in
     // batches that are answered before the next, as the listen queue holds only 15.
    std::vector<std::unique_ptr<TcpClient>> crowd;
    size_t answered = 0;
    // Reading each batch of 10 before opening more keeps the waiting connections under the queue
    // of 15. Each client is answered twice, so 400 answers are expected.
    for (int i = 0; i < 200; ++i) {
      crowd.push_back(std::make_unique<TcpClient>(port));
      crowd.back()->SendLine("GETBACKUPSERVICESTATUS");
      if (crowd.size() % 10 == 0)
        for (size_t j = crowd.size() - 10; j < crowd.size(); ++j)
          answered += crowd[j]->ReadReply() == Lines{"UNKNOWN"};
    }
    for (auto& client : crowd) client->SendLine("ENUMENTRIES");
    for (auto& client : crowd) answered += client->ReadReply() == Lines{"0"};
    EXPECT_EQ(answered, 2 * crowd.size());
    EXPECT_EQ(steady.Command("ENUMENTRIES"), Lines{"0"});
  }

  EXPECT_FALSE(program_->Ended());
  // A 10-line reply can only come from a successful read with the tenth field enabled after this
  // connection's HANDSHAKE*2.
  EXPECT_EQ(steady.Command("READCONFIG*x").value_or(Lines{}).size(), 10u);
  // Every connection but the steady one is gone: so are its thread and socket.
  EXPECT_TRUE(WaitUntil([&] {
    // The +1 is the steady connection's own thread and socket.
    return CountEntries(proc + "/task") == threads_before + 1 &&
           CountEntries(proc + "/fd") == fds_before + 1;
  })) << "threads " << CountEntries(proc + "/task") << " (before " << threads_before
      << "), descriptors " << CountEntries(proc + "/fd") << " (before " << fds_before << ")";
}

}  // namespace
}  // namespace tarnby
