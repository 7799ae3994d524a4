// The bytes of a restore, a validation and a database drop, and the query loop
// that feeds a restore its input, against the fake client library.
#include <gtest/gtest.h>

#include <memory>

#include "backup/restore_backup.h"
#include "backup/service_error.h"
#include "backup/service_manager.h"
#include "backup/service_requests.h"
#include "testsupport/fake_client_test.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using namespace std::string_literals;

// Any other exception type passes through uncaught.
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.Message();
  }
  return "<nothing raised>";
}

// A reply asking for count bytes of input.
std::string WantsInput(uint32_t count) {
  std::string reply = "\x4e"s;
  // The count follows the first byte as four bytes, low byte first. For example, 5 gives 05 00 00
  // 00 and 1u << 20 gives 00 00 10 00.
  for (int i = 0; i < 4; ++i) reply += static_cast<char>((count >> (8 * i)) & 0xff);
  return reply + "\x01"s;
}
std::string Line(const std::string& text) {
  // The length follows as two bytes, low byte first. For example, "hello" gives 05 00 followed by
  // the text.
  return "\x3e"s + static_cast<char>(text.size() & 0xff) + static_cast<char>(text.size() >> 8) +
         text;
}
// The send block that hands data over.
std::string Sent(const std::string& data) { return Line(data); }

TEST(RestoreRequestTest, Bytes) {
  const struct {
    RestoreRequest request;
    std::string bytes;
  } cases[] = {
      {{{"stdin"}, "/db/x.fdb", false, false},
       "\x02\x05\x05\x00stdin\x6a\x09\x00/db/x.fdb\x6c\x00\x20\x00\x00"s},
      {{{"/b/x.1", " ", "/b/x.2"}, "/db/x.fdb", true, true},
       "\x02\x05\x06\x00/b/x.1\x05\x06\x00/b/x.2\x6a\x09\x00/db/x.fdb\x6c\x00\x10\x00\x00\x6b"s},
  };
  // In the second case the blank name " " adds no bytes; only /b/x.1 and /b/x.2 appear in the
  // expected output.
  for (const auto& c : cases) EXPECT_EQ(BuildRestoreRequest(c.request), c.bytes);
  EXPECT_EQ(BuildValidateRequest("/tmp/s.fdb"), "\x03\x6a\x0a\x00/tmp/s.fdb\x6c\x81\x00\x00\x00"s);
  EXPECT_EQ(BuildDatabaseAttachBlock({"SYSDBA", "pw"}), "\x01\x1c\x06SYSDBA\x1d\x02pw"s);
  EXPECT_EQ(BuildDatabaseAttachBlock({}), "\x01"s);
}

TEST(RestoreRequestTest, MissingPartsAreRefused) {
  const char kStart[] = "start Parameters missing or incorrect";
  // An empty database, an empty file list and a list holding only a blank name all give the same
  // message.
  EXPECT_EQ(MessageOf([] { BuildRestoreRequest({{"stdin"}, "", false, false}); }), kStart);
  EXPECT_EQ(MessageOf([] { BuildRestoreRequest({{}, "/db/x.fdb", false, false}); }), kStart);
  EXPECT_EQ(MessageOf([] { BuildRestoreRequest({{"  "}, "/db/x.fdb", false, false}); }), kStart);
  EXPECT_EQ(MessageOf([] { BuildValidateRequest(""); }), kStart);
}

class RunActionTest : public testing::FakeClientLibraryTest {
 protected:
  // The fake library is opened once for the whole suite; each test then starts a fresh restore in
  // SetUp.
  static void SetUpTestSuite() { OpenFake(FAKE_FBCLIENT_7); }
  void SetUp() override {
    FakeClientLibraryTest::SetUp();
    // Stops here, because building the service needs library_ from a base setup that succeeded.
    if (HasFatalFailure()) return;
    service_ = std::make_unique<ServiceManager>(*library_, "db1", ServiceCredentials{"u", "p"});
    service_->Start(BuildRestoreRequest({{"stdin"}, "/db/x.fdb", false, false}));
  }
  // The queries made: what each sent and asked for.
  std::vector<std::pair<std::string, std::string>> Queries() const {
    std::vector<std::pair<std::string, std::string>> queries;
    for (const auto& event : fake_->Events())
      if (event.call == "isc_service_query") queries.emplace_back(event.parts[0], event.parts[1]);
    return queries;
  }
  // Hands out input in pieces of at most piece bytes, as a pipe may.
  static ActionInput Input(const std::string& data, size_t piece) {
    // The position is shared, so every copy of the returned function continues where the last one
    // stopped.
    auto at = std::make_shared<size_t>(0);
    return [data, piece, at](char* buffer, size_t size) {
      // This hands out the smallest of what was asked, the piece size and what is left. The result
      // is 0 at the end.
      const size_t n = std::min({size, piece, data.size() - *at});
      data.copy(buffer, n, *at);
      *at += n;
      return n;
    };
  }

  std::unique_ptr<ServiceManager> service_;
};

TEST_F(RunActionTest, InputGoesInTheChunksAskedForThenAnEmptyItemEndsIt) {
  fake_->PushReply(WantsInput(5));
  fake_->PushReply(WantsInput(10));  // more than is left: the rest, short
  fake_->PushReply(WantsInput(10));  // nothing left: the end
  fake_->PushReply("\x3e\x00\x00\x4e\x00\x00\x00\x00\x01"s);
  // Pieces of 2 bytes are gathered until the 5 bytes asked for are full ("he", "ll", "o"), so one
  // query sends "hello". The next query sends the 3 bytes that are left, and the one after that
  // sends an empty piece.
  service_->RunAction(Input("helloabc", 2), nullptr);
  const std::string items = "\x3e\x4e"s;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", items}, {Sent("hello"), items}, {Sent("abc"), items}, {Sent(""), items}};
  EXPECT_EQ(Queries(), expected);
}

TEST_F(RunActionTest, BigRequestsAreCutToTheLargestChunk) {
  const std::string data(ServiceManager::kMaxInputChunk + 100, 'x');
  fake_->PushReply(WantsInput(1u << 20));
  fake_->PushReply(WantsInput(1u << 20));
  fake_->PushReply("\x01"s);
  service_->RunAction(Input(data, data.size()), nullptr);
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 3u);
  // The 3 bytes are the framing byte and the two length bytes that Line puts before the data.
  EXPECT_EQ(queries[1].first.size(), 3 + ServiceManager::kMaxInputChunk);
  // The 100 bytes beyond the largest chunk go in the following query.
  EXPECT_EQ(queries[2].first, Sent(std::string(100, 'x')));
}

TEST_F(RunActionTest, OutputLinesAndNotReadyKeepItGoingUntilNothingComes) {
  fake_->PushReply(Line("first") + "\x01"s);
  fake_->PushReply("\x04\x01"s);  // nothing ready yet
  fake_->PushReply(Line("second") + "\x01"s);
  fake_->PushReply(Line("") + "\x01"s);
  std::vector<std::string> lines;
  service_->RunAction(nullptr, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 4u);
  // With no input callback, every query sends nothing and asks for the same item.
  for (const auto& query : queries) EXPECT_EQ(query, std::make_pair(""s, "\x3e"s));
}

TEST_F(RunActionTest, BrokenRepliesAndServerErrorsEndIt) {
  const char kUnexpected[] = "Unexpected Output buffer value";
  const std::string cases[] = {
      "\x3e\x10\x00short"s,  // a line longer than what came
      "\x4e\x05\x00"s,       // a count cut off
      "\x3f\x01"s,           // an item never asked for
      std::string(40000, '\x04'),  // no end marker within the buffer
  };
  for (const std::string& reply : cases) {
    // Calling SetUp again builds a fresh service, so each broken reply is tried against a new
    // restore.
    SetUp();
    fake_->PushReply(reply);
    EXPECT_EQ(MessageOf([&] { service_->RunAction(nullptr, nullptr); }), kUnexpected);
  }
  SetUp();
  fake_->PushReply(WantsInput(4));
  fake_->Fail("isc_service_query", -901, 335544344,
              "string truncated\nExiting before completion due to errors");
  EXPECT_EQ(MessageOf([&] { service_->RunAction(Input("data", 4), nullptr); }),
            "string truncated\nExiting before completion due to errors");
  // A server error leaves the service detached.
  EXPECT_FALSE(service_->Attached());
}

TEST_F(RunActionTest, DropAttachesWithTheCredentialsAndReleasesAFailedDrop) {
  DropDatabase(*library_, "db1", {"SYSDBA", "pw"}, "/tmp/s.fdb");
  auto events = fake_->Events();
  ASSERT_GE(events.size(), 2u);
  // The attach and the drop are the last two events recorded.
  EXPECT_EQ(events[events.size() - 2].call, "isc_attach_database");
  EXPECT_EQ(events[events.size() - 2].parts[0], "db1:/tmp/s.fdb");
  EXPECT_EQ(events[events.size() - 2].parts[1], "\x01\x1c\x06SYSDBA\x1d\x02pw"s);
  EXPECT_EQ(events.back().call, "isc_drop_database");

  fake_->Reset();
  fake_->Fail("isc_drop_database", -901, 335544351, "lock time-out on wait transaction");
  EXPECT_EQ(MessageOf([&] { DropDatabase(*library_, "db1", {"SYSDBA", "pw"}, "/tmp/s.fdb"); }),
            "lock time-out on wait transaction");
  // The detach follows the failed drop, and the message raised is still the drop's.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_attach_database", "isc_drop_database",
                                                      "isc_detach_database"}));
}

}  // namespace
}  // namespace tarnby
