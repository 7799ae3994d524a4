// Fetching without a server: gbak's command line and environment, the replies of the
// service stream, and the stream's bytes against the fake client library.
#include "backup/fetch_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "backup/service_error.h"
#include "testsupport/fake_client_test.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::FileNamesIn;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::string_literals;

// Must equal, letter for letter, the message of the Error raised for any refused reply, since the
// tests compare whole messages.
const char kUnexpectedOutput[] = "Unexpected Output buffer value";

// One reply to a to-end-of-file query: 63, 2-byte length, the bytes, a marker.
std::string StreamReplyBytes(const std::string& data, char marker) {
  // The length goes low byte first: 3000 bytes (0x0BB8) become 0xB8 then 0x0B. Anything over 65535
  // bytes would lose its high bits, so payloads stay small.
  return "\x3f"s + static_cast<char>(data.size() & 0xff) + static_cast<char>(data.size() >> 8) +
         data + marker + "\x01"s;
}

// Returns the message of the Error that action raises. It returns "<nothing raised>" when nothing
// is raised, so a call that wrongly succeeds fails the comparison with a readable value.
// Exceptions of other types propagate.
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.Message();
  }
  return "<nothing raised>";
}

// The switches must come out in a fixed order: -backup, then -verbose when asked, then one switch
// per option in the given order, then server and database joined by a colon, then "stdout".
// kNoGarbageCollection, for example, becomes "-garbage_collect".
TEST(GbakCommandLineTest, SwitchesFollowTheOptionsAndCredentialsStayOut) {
  struct Case {
    bool verbose;
    BackupRequestOptions options;
    std::vector<std::string> argv;
  } cases[] = {
      {false, {}, {"/usr/bin/gbak", "-backup", "db1/3051:/data/x.fdb", "stdout"}},
      {true,
       {BackupRequestOption::kMetadataOnly, BackupRequestOption::kNoGarbageCollection},
       {"/usr/bin/gbak", "-backup", "-verbose", "-metadata", "-garbage_collect",
        "db1/3051:/data/x.fdb", "stdout"}},
      {false,
       {BackupRequestOption::kIgnoreChecksums, BackupRequestOption::kIgnoreLimbo,
        BackupRequestOption::kOldMetadataDesc, BackupRequestOption::kNonTransportable,
        BackupRequestOption::kConvertExtTables},
       {"/usr/bin/gbak", "-backup", "-ignore", "-limbo", "-old_descriptions", "-nt", "-convert",
        "db1/3051:/data/x.fdb", "stdout"}},
  };
  for (const Case& c : cases) {
    FetchRequest request;
    request.server = "db1/3051";
    request.database = "/data/x.fdb";
    request.credentials = {"SYSDBA", "pw-secret"};
    request.verbose = c.verbose;
    request.options = c.options;
    const std::vector<std::string> argv = GbakArguments("/usr/bin/gbak", request);
    EXPECT_EQ(argv, c.argv);
    // No word may contain the user name or the password, so credentials can reach gbak only
    // through its environment.
    for (const std::string& word : argv) {
      EXPECT_EQ(word.find("pw-secret"), std::string::npos) << word;
      EXPECT_EQ(word.find("SYSDBA"), std::string::npos) << word;
    }
  }
}

TEST(GbakCommandLineTest, CredentialsGoToTheEnvironmentWhenSet) {
  EXPECT_EQ(GbakEnvironment({"SYSDBA", "pw"}),
            (std::vector<std::string>{"ISC_USER=SYSDBA", "ISC_PASSWORD=pw"}));
  // Empty credentials give no variables at all rather than empty assignments.
  EXPECT_EQ(GbakEnvironment({"", ""}), std::vector<std::string>{});
}

// Markers 1, 2, 4 and 64 are accepted, but only marker 1 with no data counts as the end. Marker 1
// with data still reports not ended, because the end comes in a later reply.
TEST(StreamReplyTest, DataAndEndAreReadAndOtherShapesRefused) {
  struct Case {
    std::string reply;
    std::string data;  // "!" for an error
    bool ended;
  } cases[] = {
      {StreamReplyBytes("abc", 2), "abc", false},  // more than fitted
      {StreamReplyBytes("abc", 1), "abc", false},  // the end follows in another reply
      {StreamReplyBytes("", 4), "", false},        // nothing ready yet
      {StreamReplyBytes("", 64), "", false},       // timed out
      {StreamReplyBytes("", 1), "", true},         // the end
      {StreamReplyBytes("abc", 7), "!", false},    // unknown marker
      {"\x43\x00\x00\x00\x00\x01"s, "!", false},   // another item
      {"\x3f\x05\x00"
       "abc"s,
       "!", false},                         // length beyond the reply
      {"\x3f\x00"s, "!", false},            // cut short
      {std::string(10, '\0'), "!", false},  // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    // A "!" case checks only the message and skips the field checks.
    if (c.data == "!") {
      EXPECT_EQ(MessageOf([&] { ParseStreamReply(c.reply); }), kUnexpectedOutput);
      continue;
    }
    const StreamReply reply = ParseStreamReply(c.reply);
    EXPECT_EQ(reply.data, c.data);
    EXPECT_EQ(reply.ended, c.ended);
  }
}

// The expected bytes hold neither the verbose flag, the file /b/x.gbk nor the blocking factor; the
// backup is named stdout so that it comes back to the client.
TEST(ServiceRequestTest, BackupToClientNamesStdoutAndSendsNoVerboseFlag) {
  BackupRequest request;
  request.database = "/data/x.fdb";
  request.files.push_back({"/b/x.gbk", 1000});
  request.verbose = true;
  request.blocking_factor = 4;
  request.options = {BackupRequestOption::kIgnoreLimbo};
  EXPECT_EQ(BuildBackupToClientRequest(request),
            "\x01\x6a\x0b\x00/data/x.fdb\x6c\x02\x00\x00\x00\x05\x06\x00stdout"s);
}

// The service stream (no gbak) against the fake library: what is sent, what is stored.
class ServiceStreamTest : public testing::FakeClientLibraryTest {
 protected:
  // The fake library is loaded once for the whole suite; fake_ is reset or refilled per test.
  static void SetUpTestSuite() { OpenFake(FAKE_FBCLIENT_7); }

  FetchRequest Request() const {
    FetchRequest request;
    request.server = "db1";
    request.database = "/data/x.fdb";
    request.credentials = {"SYSDBA", "pw"};
    // verbose is set, yet the start request checked below carries no verbose flag.
    request.verbose = true;
    request.target = dir_.File("x.gbk");
    return request;
  }

  TempDir dir_;
};

// The queued replies are a chunk with marker 2, an empty "not ready" reply with marker 4, 3000
// bytes with marker 1, and the empty end. The stored file must be their concatenation.
TEST_F(ServiceStreamTest, StoresEveryChunkInOrder) {
  fake_->PushReply(StreamReplyBytes("GBAK", 2));
  fake_->PushReply(StreamReplyBytes("", 4));
  fake_->PushReply(StreamReplyBytes(std::string(3000, 'x'), 1));
  fake_->PushReply(StreamReplyBytes("", 1));
  std::vector<std::string> lines;
  const FetchResult result = FetchBackup(Request(), "", *library_,
                                         [&](const std::string& line) { lines.push_back(line); });

  EXPECT_EQ(ReadFile(dir_.File("x.gbk")), "GBAK" + std::string(3000, 'x'));
  // 4 + 3000 = 3004. With the empty format the file is stored uncompressed, so the file size
  // equals the backup size.
  EXPECT_EQ(result.backup_bytes, 3004u);
  EXPECT_EQ(result.file_bytes, 3004u);
  EXPECT_EQ(FileNamesIn(dir_.path()), std::set<std::string>{"x.gbk"});
  ASSERT_EQ(lines.size(), 1u);  // the note that the slow path was taken
  EXPECT_NE(lines[0].find("service manager"), std::string::npos);

  // The expected order of calls is attach to "db1:service_mgr", start, then the first query for
  // item 63. Detach must come last even after a successful stream.
  const std::vector<FakeClient::Event> events = fake_->Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].parts[0], "db1:service_mgr");
  EXPECT_EQ(events[1].call, "isc_service_start");
  EXPECT_EQ(events[1].parts[0],
            "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x05\x06\x00stdout"s);
  EXPECT_EQ(events[2].call, "isc_service_query");
  EXPECT_EQ(events[2].parts[1], "\x3f");
  EXPECT_EQ(events.back().call, "isc_service_detach");
}

// Each case resets the fake, puts "previous backup" in the target and queues one good chunk. The
// query then either fails or gets the fake's default reply, which is not a stream reply.
TEST_F(ServiceStreamTest, FailureMidwayKeepsThePreviousBackupAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string message;
  } cases[] = {
      {"server error",
       [] {
         fake_->PushReply(StreamReplyBytes("GBAK", 2));
         fake_->Fail("isc_service_query", -901, 335544344, "I/O error during backup");
       },
       "I/O error during backup"},
      {"reply of another shape",
       [] { fake_->PushReply(StreamReplyBytes("GBAK", 2)); },  // then the fake's default reply
       kUnexpectedOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    WriteFile(dir_.File("x.gbk"), "previous backup");
    c.script();
    // An empty callback: the lines are not looked at here.
    EXPECT_EQ(MessageOf([&] { FetchBackup(Request(), "", *library_, {}); }), c.message);
    EXPECT_EQ(ReadFile(dir_.File("x.gbk")), "previous backup");
    // No file other than the old target may be left behind in the directory.
    EXPECT_EQ(FileNamesIn(dir_.path()), std::set<std::string>{"x.gbk"});
  }
}

}  // namespace
}  // namespace tarnby
