#include "remote/command_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/line_reader.h"
#include "testsupport/child_process.h"
#include "testsupport/tcp_client.h"

namespace tarnby {
namespace {

using testing::TcpClient;
using testing::WaitUntil;
using Lines = std::vector<std::string>;

size_t CountEntries(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

CommandHandler Handler(const std::string& word, std::function<void(CommandContext&)> run) {
  CommandHandler handler;
  handler.command = word;
  handler.run = std::move(run);
  return handler;
}

// A server on an ephemeral port of 127.0.0.1 with a few test commands:
// ECHO answers its parameters one per line, LINE its unparsed parameter text,
// FAIL adds a line and throws, QUIET answers nothing, BYE answers and disconnects.
class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.bind_address = "127.0.0.1";
    options_.on_connection_failure = [this](const std::string&, const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.push_back(reason);
    };
    server_.AddHandler(Handler("ECHO", [](CommandContext& c) { c.response = c.params; }));
    server_.AddHandler(
        Handler("LINE", [](CommandContext& c) { c.response = {c.unparsed_params}; }));
    server_.AddHandler(Handler("FAIL", [](CommandContext& c) {
      c.response.push_back("partial");
      throw Error("handler failed");
    }));
    server_.AddHandler(Handler("QUIET", [](CommandContext&) {}));
    CommandHandler bye = Handler("BYE", [](CommandContext& c) { c.response = {"bye"}; });
    bye.disconnect = true;
    server_.AddHandler(bye);
  }

  void Start() {
    server_.SetOptions(options_);
    server_.Start();
    port_ = server_.BoundPort();
    ASSERT_GT(port_, 0);
  }

  // Sends input on a fresh connection, closes the sending side and returns all
  // that arrives until the server closes.
  std::string Exchange(const std::string& input) {
    TcpClient client(port_);
    client.Send(input);
    client.ShutdownWrite();
    return client.ReadUntilClosed().value_or("<still open>");
  }

  Lines Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  bool ServerIdle() {
    return WaitUntil([&] { return server_.ConnectionCount() == 0; });
  }

  CommandServerOptions options_;
  int port_ = 0;
  std::mutex mutex_;
  Lines failures_;
  CommandServer server_;  // last: stopped before what its failure hook writes to goes
};

TEST_F(CommandServerTest, FramingAndSplitting) {
  Start();
  const std::string long_params(kMaxLineLength - 5, 'x');  // "ECHO*" + this = the longest line
  struct Case {
    std::string input;
    std::string reply;  // everything received before the server closed
  } cases[] = {
      {"echo*a\n", "a\r\n.\r\n"},
      {"EcHo*a\r\n", "a\r\n.\r\n"},
      {"ECHO*a**b\n", "a\r\nb\r\n.\r\n"},
      {"ECHO*a* *b\n", "a\r\n\r\nb\r\n.\r\n"},
      {"ECHO**a\nECHO*a*\n", "a\r\n.\r\na\r\n.\r\n"},
      {"ECHO*  a b \t*  c  \t\n", "a b\r\nc\r\n.\r\n"},
      {"ECHO*.\nECHO*.x\nECHO*..\n", "..\r\n.\r\n.x\r\n.\r\n..\r\n.\r\n"},
      {"LINE*a\r\r\n", "a\r\r\n.\r\n"},  // only the CR right before the LF goes
      {"LINE*a\rb\n", "a\rb\r\n.\r\n"},
      {std::string("ECHO*a\0b\xff\n", 10), std::string("a\0b\xff\r\n.\r\n", 9)},
      // Empty responses and empty lines send nothing; the next command still answers.
      {"ECHO\nECHO*\nECHO*  \nQUIET\n\n\r\nECHO*z\n", "z\r\n.\r\n"},
      {"ECHO*a\nECHO*b\nECHO*c\n", "a\r\n.\r\nb\r\n.\r\nc\r\n.\r\n"},
      {"BYE\nECHO*a\n", "bye\r\n.\r\n"},
      // Bytes after the last LF are dropped at end of file.
      {"ECHO*a\nECHO*b", "a\r\n.\r\n"},
      // No match: the connection closes without a word and later lines go unanswered.
      {" ECHO*a\nECHO*b\n", ""},
      {"ECHO *a\nECHO*b\n", ""},
      {"ECHO \nECHO*b\n", ""},
      {"ECHOX\nECHO*b\n", ""},
      {"   \nECHO*b\n", ""},
      {"NOSUCH\n", ""},
      {"ECHO*a\nFAIL*x\nECHO*b\n", "a\r\n.\r\n"},  // a failing handler's lines are not sent
      {"ECHO*" + long_params + "\nECHO*b\n", long_params + "\r\n.\r\nb\r\n.\r\n"},
      {"ECHO*" + long_params + "\r\nECHO*b\n", ""},
      {"ECHO*" + long_params + "x\nECHO*b\n", ""},
  };
  // Each case on a fresh connection: the first bytes a client receives are its first reply.
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.input), c.reply) << "input: " << c.input.substr(0, 40);
  }
}

TEST_F(CommandServerTest, FailuresEndTheirConnectionQuietlyWithAReason) {
  Start();
  Exchange("NOSUCH\n");
  Exchange(std::string(kMaxLineLength + 1, 'a'));
  Exchange("FAIL\n");
  Exchange("ECHO*a\n");  // a client that just closes is no failure
  ASSERT_TRUE(ServerIdle());
  EXPECT_EQ(Failures(),
            (Lines{"No command handler found.", "Max line length exceeded.", "handler failed"}));
}

TEST_F(CommandServerTest, FailingClientDoesNotDisturbAnother) {
  Start();
  TcpClient steady(port_);
  ASSERT_EQ(steady.Command("ECHO*1"), Lines{"1"});
  TcpClient failing(port_);
  failing.SendLine("FAIL");
  EXPECT_EQ(failing.ReadUntilClosed(), "");
  EXPECT_EQ(steady.Command("ECHO*2"), Lines{"2"});
}

TEST_F(CommandServerTest, ServesClientsConcurrently) {
  // Each MEET waits until both clients are inside their handler at once.
  std::mutex mutex;
  std::condition_variable met;
  int inside = 0;
  server_.AddHandler(Handler("MEET", [&](CommandContext& c) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    met.notify_all();
    if (!met.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; })) {
      throw Error("alone");
    }
    c.response = {"met"};
  }));
  Start();
  TcpClient first(port_), second(port_);
  first.SendLine("MEET");
  second.SendLine("MEET");
  EXPECT_EQ(first.ReadReply(), Lines{"met"});
  EXPECT_EQ(second.ReadReply(), Lines{"met"});
}

TEST_F(CommandServerTest, StopClosesClients) {
  Start();
  TcpClient idle(port_), half(port_);
  ASSERT_EQ(idle.Command("ECHO*a"), Lines{"a"});
  half.Send("ECHO*unfinished");
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 2; }));
  EXPECT_NO_THROW(server_.Stop());
  EXPECT_FALSE(server_.Running());
  EXPECT_EQ(server_.BoundPort(), 0);
  EXPECT_EQ(idle.ReadUntilClosed(), "");
  EXPECT_EQ(half.ReadUntilClosed(), "");
  EXPECT_THROW(TcpClient{port_}, std::runtime_error);
  // It can listen again afterwards.
  Start();
  TcpClient again(port_);
  EXPECT_EQ(again.Command("ECHO*b"), Lines{"b"});
}

TEST_F(CommandServerTest, StopTimesOutOnStuckHandlerWithoutHarm) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  server_.AddHandler(Handler("STUCK", [=](CommandContext& c) {
    *entered = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.response = {"late"};
    *finished = true;
  }));
  options_.terminate_wait = std::chrono::milliseconds(100);
  Start();
  TcpClient client(port_);
  client.SendLine("STUCK");
  ASSERT_TRUE(WaitUntil([&] { return entered->load(); }));
  try {
    server_.Stop();
    FAIL() << "no timeout";
  } catch (const ThreadError& e) {
    EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
  }
  *release = true;  // the straggler finishes against state it still holds
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));
  EXPECT_EQ(client.ReadUntilClosed(), "");
}

TEST_F(CommandServerTest, PortInUseIsReported) {
  Start();
  CommandServer second;
  CommandServerOptions options;
  options.port = port_;
  second.SetOptions(options);
  try {
    second.Start();
    FAIL() << "bound twice";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Running());
}

TEST_F(CommandServerTest, BadOptionsAreRefusedAtStart) {
  struct Case {
    std::function<void(CommandServerOptions&)> change;
    std::string message;
  } cases[] = {
      {[](auto& o) { o.bind_address = "localhost"; }, "Invalid bind address \"localhost\"."},
      {[](auto& o) { o.port = 70000; }, "Invalid port 70000."},
      {[](auto& o) { o.idle_timeout = std::chrono::milliseconds(-1); },
       "Invalid idle time-out -1 ms."},
      {[](auto& o) { o.allowed_clients = {"10.0.0.0/33"}; },
       "Invalid allowed client address \"10.0.0.0/33\"."},
      {[](auto& o) { o.allowed_clients = {"10.0.0/8"}; },
       "Invalid allowed client address \"10.0.0/8\"."},
      {[](auto& o) { o.allowed_clients = {"10.0.0.1/"}; },
       "Invalid allowed client address \"10.0.0.1/\"."},
      {[](auto& o) { o.bind_address = "192.0.2.1"; }, ""},  // not ours: the system's text follows
  };
  for (const Case& c : cases) {
    CommandServerOptions options;
    c.change(options);
    CommandServer server(options);
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const SocketError& e) {
      if (c.message.empty()) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not bind socket to 192.0.2.1:0. ", 0), 0u)
            << e.what();
      } else {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST_F(CommandServerTest, BindAddressLimitsWhereItListens) {
  options_.bind_address = "127.0.0.2";
  Start();
  EXPECT_THROW(TcpClient(port_, "127.0.0.1"), std::runtime_error);
  TcpClient client(port_, "127.0.0.2");
  EXPECT_EQ(client.Command("ECHO*a"), Lines{"a"});
}

TEST_F(CommandServerTest, AllowListRefusesOtherClients) {
  options_.bind_address = "0.0.0.0";
  options_.allowed_clients = {"10.0.0.0/8", "127.0.0.3", "127.0.1.0/24"};
  Start();
  for (const char* refused : {"127.0.0.1", "127.0.0.4", "127.0.2.1"}) {
    TcpClient client(port_, "127.0.0.1", refused);
    client.SendLine("ECHO*a");
    EXPECT_EQ(client.ReadUntilClosed(), "") << refused;
  }
  for (const char* allowed : {"127.0.0.3", "127.0.1.77"}) {
    TcpClient client(port_, "127.0.0.1", allowed);
    EXPECT_EQ(client.Command("ECHO*a"), Lines{"a"}) << allowed;
  }
}

TEST_F(CommandServerTest, MaxConnectionsRefusesTheOneTooMany) {
  options_.max_connections = 2;
  Start();
  auto first = std::make_unique<TcpClient>(port_);
  TcpClient second(port_);
  ASSERT_EQ(first->Command("ECHO*1"), Lines{"1"});
  ASSERT_EQ(second.Command("ECHO*2"), Lines{"2"});
  TcpClient third(port_);
  third.SendLine("ECHO*3");
  EXPECT_EQ(third.ReadUntilClosed(), "");
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  TcpClient fourth(port_);
  EXPECT_EQ(fourth.Command("ECHO*4"), Lines{"4"});
}

// A slot held by a silent client, or by one that trickles bytes without ever
// ending a line, is freed after the idle time-out; a client that keeps sending
// lines keeps its connection.
TEST_F(CommandServerTest, IdleTimeoutClosesConnectionsWithoutCompleteLines) {
  using namespace std::chrono_literals;
  options_.idle_timeout = 2s;
  Start();
  TcpClient silent(port_), trickle(port_), active(port_);
  // The time-out counts from the accept, so nothing can be closed this early.
  EXPECT_EQ(silent.ReadUntilClosed(500ms), std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < 5s; ++i) {
    ASSERT_EQ(active.Command("ECHO*" + std::to_string(i)), Lines{std::to_string(i)});
    trickle.Send("x");  // bytes, but never a whole line
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(silent.ReadUntilClosed(), "");
  EXPECT_TRUE(trickle.ReadUntilClosed().has_value());
  EXPECT_EQ(active.Command("ECHO*still open"), Lines{"still open"});
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  EXPECT_EQ(Failures(), Lines(2, "No complete line for 2000 ms: idle time-out."));
}

// A client that sends a command and never reads the reply would hold its
// connection's thread in send for good.
TEST_F(CommandServerTest, IdleTimeoutClosesAClientThatDoesNotRead) {
  using namespace std::chrono_literals;
  // Far more than the socket buffers of both ends hold.
  server_.AddHandler(Handler(
      "BIG", [](CommandContext& c) { c.response.assign(512, std::string(64 * 1024, 'b')); }));
  options_.idle_timeout = 1s;
  Start();
  TcpClient deaf(port_);
  deaf.SendLine("BIG");
  EXPECT_TRUE(WaitUntil([&] { return !Failures().empty(); }));
  EXPECT_EQ(Failures(), Lines{"Reply not taken for 1000 ms: idle time-out."});
  EXPECT_TRUE(ServerIdle());
}

// Thousands of connections over time leave no thread and no descriptor behind.
TEST_F(CommandServerTest, EndedConnectionsLeaveNothingBehind) {
  const size_t threads = CountEntries("/proc/self/task") + 1;  // the listener comes along
  Start();
  {
    TcpClient warm_up(port_);
    ASSERT_EQ(warm_up.Command("ECHO*w"), Lines{"w"});
  }
  ASSERT_TRUE(ServerIdle());  // a connection's socket is closed before it leaves the count
  const size_t fds = CountEntries("/proc/self/fd");
  ASSERT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == threads; }));
  for (int i = 0; i < 2000; ++i) {
    TcpClient client(port_);
    switch (i % 4) {
      case 0:
        ASSERT_EQ(client.Command("ECHO*x"), Lines{"x"});
        break;
      case 1:
        client.SendLine("NOSUCH");
        ASSERT_EQ(client.ReadUntilClosed(), "");
        break;
      case 2:
        client.SendLine("ECHO*unread");
        break;
      case 3:
        break;  // connect and go
    }
  }
  EXPECT_TRUE(ServerIdle());
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == threads; }))
      << CountEntries("/proc/self/task") << " threads";
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") == fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

// Hostile clients never crash the service or disturb a well-behaved one.
TEST_F(CommandServerTest, HostileClientsLeaveOthersUndisturbed) {
  Start();
  TcpClient steady(port_);
  ASSERT_EQ(steady.Command("ECHO*start"), Lines{"start"});

  std::mt19937 random(7);
  std::string garbage(65536, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xff);
  {
    TcpClient binary(port_);
    binary.Send(garbage);
    EXPECT_TRUE(binary.ReadUntilClosed().has_value());
  }
  EXPECT_EQ(steady.Command("ECHO*after binary"), Lines{"after binary"});
  {
    TcpClient endless(port_);
    std::string chunk(65536, 'e');
    for (int i = 0; i < 64 && endless.Send(chunk); ++i) {
    }
    EXPECT_TRUE(endless.ReadUntilClosed().has_value());
  }
  EXPECT_EQ(steady.Command("ECHO*after endless"), Lines{"after endless"});
  {
    std::vector<std::unique_ptr<TcpClient>> halves;
    for (int i = 0; i < 10; ++i) {
      halves.push_back(std::make_unique<TcpClient>(port_));
      if (i % 2 == 0) halves.back()->Send("ECHO*half");
      halves.back()->ShutdownWrite();
    }
    for (auto& half : halves) EXPECT_EQ(half->ReadUntilClosed(), "");
  }
  EXPECT_EQ(steady.Command("ECHO*after halves"), Lines{"after halves"});

  // 200 clients at once, all connected before any is answered.
  std::vector<std::unique_ptr<TcpClient>> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<TcpClient>(port_));
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 201; }));
  for (int i = 0; i < 200; ++i) crowd[i]->SendLine("ECHO*" + std::to_string(i));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(crowd[i]->ReadReply(), Lines{std::to_string(i)});
  EXPECT_EQ(steady.Command("ECHO*after crowd"), Lines{"after crowd"});
  crowd.clear();
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  EXPECT_EQ(steady.Command("ECHO*end"), Lines{"end"});
}

TEST(CommandServerConfigTest, ChangesWhileRunningAreBugs) {
  CommandServerOptions options;
  options.bind_address = "127.0.0.1";
  CommandServer server(options);
  server.Start();
  EXPECT_THROW(server.SetPort(1), AssertionError);
  EXPECT_THROW(server.AddHandler(Handler("X", nullptr)), AssertionError);
  server.Stop();
  EXPECT_THROW(server.AddHandler(Handler("", nullptr)), AssertionError);
}

TEST(FormatResponseTest, StuffsOnlyALoneDot) {
  EXPECT_EQ(FormatResponse({".", ".x", "", "a"}), "..\r\n.x\r\n\r\na\r\n.\r\n");
}

}  // namespace
}  // namespace tarnby
