/*
 * Drives ServiceManager and BuildBackupRequest against a fake client library and checks the exact
 * bytes and calls that reach it. The suite loads the fake once. A test constructs a
 * ServiceManager, which attaches at once, starts an action, queues replies with PushReply and
 * reads them back through ReadOutputLine, Query or IsActionRunning. Events() and Calls() record
 * what the library received, in order, so a test can check both what was sent and what was never
 * sent after a client-side refusal. Fail makes one library call report a status, to check how
 * errors are mapped and whether the handle is dropped.
 */
#include "backup/service_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "backup/service_error.h"
#include "backup/service_requests.h"
#include "testsupport/fake_client_test.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using namespace std::string_literals;

// The messages of the errors the manager raises on its own, without a library call; they are
// compared word for word with what MessageOf returns.
const char kNotAttached[] = "Cannot perform operation -- service is not attached";
const char kUnexpectedOutput[] = "Unexpected Output buffer value";
const char kQueryParameters[] = "Query Parameters missing or incorrect";
const char kStartParameters[] = "start Parameters missing or incorrect";

// One reply to an output-line query: 62, 2-byte length, text, end marker.
std::string LineReply(const std::string& text) {
  // The length goes low byte first, so a 29-byte text gets the header 62, 29, 0.
  return "\x3e"s + static_cast<char>(text.size() & 0xff) + static_cast<char>(text.size() >> 8) +
         text + "\x01"s;
}

// Returns the message of the Error that action raises, so one EXPECT_EQ can check it. Any other
// exception propagates and fails the test.
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.Message();
  }
  // No expected message equals this, so a call that should have failed but returned shows up as a
  // mismatch.
  return "<nothing raised>";
}

// The backup as the round asks for it.
BackupRequest Request() {
  BackupRequest request;
  request.database = "/data/x.fdb";
  request.files.push_back({"/b/x.gbk"});
  return request;
}

class ServiceTest : public testing::FakeClientLibraryTest {
 protected:
  // Loaded once for the whole suite. The base class supplies library_ and fake_, and tests call
  // Reset before counting the events they check.
  static void SetUpTestSuite() { OpenFake(FAKE_FBCLIENT_7); }

  // A connection as the backup round makes it.
  static std::unique_ptr<ServiceManager> MakeService(const std::string& password = "masterkey") {
    // Constructing the manager attaches, so the returned object has already made one
    // isc_service_attach call.
    return std::make_unique<ServiceManager>(*library_, "db1",
                                            ServiceCredentials{"SYSDBA", password});
  }
  static const FakeClient::Event& Last(const std::vector<FakeClient::Event>& events) {
    return events.back();
  }
};

TEST_F(ServiceTest, AttachSendsServiceNameAndBlockBytes) {
  // Expected blocks start with the two bytes 2, 2. Then comes 28 with the user name's length byte
  // and text, and 29 with the password's. An empty field adds nothing, and a user name holding '='
  // is sent as it stands.
  struct Case {
    ServiceCredentials credentials;
    std::string block;
  } cases[] = {
      {{"SYSDBA", "masterkey"}, "\x02\x02\x1c\x06SYSDBA\x1d\x09masterkey"s},
      {{"SYSDBA", ""}, "\x02\x02\x1c\x06SYSDBA"s},
      {{"a=b", ""}, "\x02\x02\x1c\x03" "a=b"s},
      {{"", "p"}, "\x02\x02\x1d\x01p"s},
      {{}, "\x02\x02"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.user_name + "/" + c.credentials.password);
    // Clears the events so that this case's attach is the only event recorded.
    fake_->Reset();
    ServiceManager service(*library_, "db1", c.credentials);
    auto events = fake_->Events();
    ASSERT_EQ(events.size(), 1u);
    // The service name is the server name followed by ':service_mgr'.
    EXPECT_EQ(events[0].parts[0], "db1:service_mgr");
    EXPECT_EQ(events[0].parts[1], c.block);
    EXPECT_TRUE(service.Attached());
  }
}

TEST_F(ServiceTest, EmptyPasswordIsLeftOutOfTheBlock) {
  auto service = MakeService("");
  EXPECT_EQ(Last(fake_->Events()).parts[1], "\x02\x02\x1c\x06SYSDBA"s);
}

// An empty server is this machine's local server; any other name goes over TCP.
TEST_F(ServiceTest, ServiceNameIsLocalForAnEmptyServer) {
  struct Case {
    std::string server;
    std::string name;
  } cases[] = {{"localhost", "localhost:service_mgr"}, {"", "service_mgr"}};
  for (const Case& c : cases) {
    fake_->Reset();
    ServiceManager service(*library_, c.server, {});
    EXPECT_EQ(fake_->Events().at(0).parts[0], c.name);
  }
}

TEST_F(ServiceTest, CredentialsTooLongForTheirLengthByteAreNeverSent) {
  struct Case {
    ServiceCredentials credentials;
    std::string message;
  } cases[] = {
      {{std::string(256, 'u'), "x"},
       "The user name is 256 bytes long; the service manager accepts at most 255"},
      {{"SYSDBA", std::string(300, 'p')},
       "The password is 300 bytes long; the service manager accepts at most 255"},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    EXPECT_EQ(MessageOf([&] { ServiceManager service(*library_, "db1", c.credentials); }),
              c.message);
    // Both fields are checked before any library call, so a refused credential leaves no event.
    EXPECT_TRUE(fake_->Events().empty());
  }
  ServiceManager service(*library_, "db1", {std::string(255, 'u'), ""});
  // 255 is the largest length one byte holds; it is sent as 0xff.
  EXPECT_EQ(fake_->Events().at(0).parts[1], "\x02\x02\x1c\xff"s + std::string(255, 'u'));
}

TEST_F(ServiceTest, StartRequestBytes) {
  // Expected request: action 1, item 0x6a with length 11 and the database, item 0x6c with a 4-byte
  // options word, then 0x6b when verbose, and 6 with the blocking factor (513 gives 01 02 00 00).
  // Each file is 5, a 2-byte length and the path, followed by 7 and its length when set (1000
  // gives e8 03 00 00, 70000 gives 70 11 01 00). Options at bits 0 and 6 make the word 0x41, and
  // all seven make 0x7f. The blank path is left out.
  struct Case {
    bool verbose;
    int blocking_factor;
    BackupRequestOptions options;
    std::vector<BackupFileSpec> files;
    std::string request;
  } cases[] = {
      {false, 0, {}, {{"/b/x.gbk"}},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x05\x08\x00/b/x.gbk"s},
      {true, 0, {}, {{"/b/x.gbk"}},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x6b\x05\x08\x00/b/x.gbk"s},
      {true, 513, {BackupRequestOption::kIgnoreChecksums, BackupRequestOption::kConvertExtTables},
       {}, "\x01\x6a\x0b\x00/data/x.fdb\x6c\x41\x00\x00\x00\x6b\x06\x01\x02\x00\x00"s},
      {false, 0,
       {BackupRequestOption::kIgnoreChecksums, BackupRequestOption::kIgnoreLimbo,
        BackupRequestOption::kMetadataOnly, BackupRequestOption::kNoGarbageCollection,
        BackupRequestOption::kOldMetadataDesc, BackupRequestOption::kNonTransportable,
        BackupRequestOption::kConvertExtTables},
       {{"  "}, {"/b/x", 1000}, {"/b/y", 70000}},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x7f\x00\x00\x00"
       "\x05\x04\x00/b/x\x07\xe8\x03\x00\x00\x05\x04\x00/b/y\x07\x70\x11\x01\x00"s},
      // A file name may hold "=": it is a name, not a length.
      {false, 0, {}, {{"/b/x=1000.gbk"}},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x05\x0d\x00/b/x=1000.gbk"s},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    BackupRequest request = Request();
    request.verbose = c.verbose;
    request.blocking_factor = c.blocking_factor;
    request.options = c.options;
    request.files = c.files;
    // The builder's output is checked on its own first; then the same bytes must reach
    // isc_service_start unchanged.
    EXPECT_EQ(BuildBackupRequest(request), c.request);
    auto service = MakeService();
    service->Start(BuildBackupRequest(request));
    EXPECT_EQ(Last(fake_->Events()).call, "isc_service_start");
    EXPECT_EQ(Last(fake_->Events()).parts[0], c.request);
    // The started action's output can be asked for.
    EXPECT_EQ(service->ReadOutputLine(), std::nullopt);
  }
}

TEST_F(ServiceTest, RequestThatCannotBeBuiltFailsBeforeAnythingIsSent) {
  auto service = MakeService();
  BackupRequest request = Request();
  request.database.clear();
  EXPECT_EQ(MessageOf([&] { service->Start(BuildBackupRequest(request)); }), kStartParameters);
  request = Request();
  // 3 + 65533 = 65536 bytes, one more than the file item's 2-byte length can carry.
  request.files[0].path = "/b/" + std::string(65533, 'x');
  EXPECT_EQ(MessageOf([&] { service->Start(BuildBackupRequest(request)); }),
            "A start parameter of 65536 bytes is longer than the 65535 allowed");
  // Both failures are raised while the request is built, so only the attach reached the library
  // and the connection stays attached.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"isc_service_attach"});
  EXPECT_TRUE(service->Attached());
  // No action was started, so reading output is refused as a query with missing parameters.
  EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), kQueryParameters);
}

TEST_F(ServiceTest, ClientSideMessages) {
  auto service = MakeService();
  // The manager itself refuses each of these: reading before any Start, an empty start request, an
  // empty query, and a request over 65535 bytes.
  EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), kQueryParameters);
  EXPECT_EQ(MessageOf([&] { service->Start(""); }), kStartParameters);
  EXPECT_EQ(MessageOf([&] { service->Query("", ""); }), kQueryParameters);
  EXPECT_EQ(MessageOf([&] { service->Start(std::string(65536, '\x01')); }),
            "The start request of 65536 bytes is longer than the 65535 allowed");
  // None of the refused calls reached the library.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"isc_service_attach"});

  service->Detach();
  EXPECT_FALSE(service->Attached());
  // After Detach, every operation, Detach included, raises kNotAttached and makes no further
  // library call.
  EXPECT_EQ(MessageOf([&] { service->Start(BuildBackupRequest(Request())); }), kNotAttached);
  EXPECT_EQ(MessageOf([&] { service->Detach(); }), kNotAttached);
  EXPECT_EQ(MessageOf([&] { service->IsActionRunning(); }), kNotAttached);
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{"isc_service_attach", "isc_service_detach"}));

  // The service name adds ':service_mgr', which is 12 bytes. So 65524 + 12 = 65536 is refused, and
  // 65523 + 12 = 65535 is the longest name accepted.
  EXPECT_EQ(MessageOf([&] { ServiceManager named(*library_, std::string(65524, 's'), {}); }),
            "The server name is 65524 bytes long; at most 65523 fit");
  fake_->Reset();
  ServiceManager longest(*library_, std::string(65523, 's'), {});
  EXPECT_EQ(fake_->Events().at(0).parts[0].size(), 65535u);
}

TEST_F(ServiceTest, OutputIsReadLineByLineUntilTheEmptyLine) {
  auto service = MakeService();
  BackupRequest request = Request();
  request.verbose = true;
  service->Start(BuildBackupRequest(request));
  // Replies are queued before the reads, and each ReadOutputLine consumes one of them.
  fake_->PushReply(LineReply("gbak: readied database /data/x.fdb for backup"));
  fake_->PushReply(LineReply("cut"s + '\0' + "off"));
  fake_->PushReply(LineReply(""));
  EXPECT_EQ(service->ReadOutputLine(), "gbak: readied database /data/x.fdb for backup");
  // The line is cut at its first NUL byte, so 'off' is lost.
  EXPECT_EQ(service->ReadOutputLine(), "cut");
  // An empty line marks the end of the output.
  EXPECT_EQ(service->ReadOutputLine(), std::nullopt);
  // Once ended, the output is not asked for again.
  EXPECT_EQ(service->ReadOutputLine(), std::nullopt);
  auto events = fake_->Events();
  int queries = 0;
  for (const auto& event : events) {
    if (event.call != "isc_service_query") continue;
    ++queries;
    // Every line query sends no items, asks for item 62 alone and offers a reply buffer of 32000
    // bytes.
    EXPECT_EQ(event.parts, (std::vector<std::string>{"", "\x3e", "32000"}));
  }
  // Three replies and three queries: the fourth read was answered without calling the library.
  EXPECT_EQ(queries, 3);
  service->Detach();
  EXPECT_EQ(Last(fake_->Events()).call, "isc_service_detach");

  // A new action is read from its beginning.
  auto again = MakeService();
  again->Start(BuildBackupRequest(request));
  fake_->PushReply(LineReply("second"));
  EXPECT_EQ(again->ReadOutputLine(), "second");
}

TEST_F(ServiceTest, QueryPassesBothItemListsAndReturnsTheWholeBuffer) {
  auto service = MakeService();
  // The reply size becomes the buffer length passed to the library, recorded as the text '8'.
  service->SetReplySize(8);
  fake_->PushReply("\x3e\x02\x00" "ab\x01"s);
  // The 6-byte reply comes back padded with zeros to the full 8 bytes, because Query returns the
  // buffer without parsing it.
  EXPECT_EQ(service->Query("\x3e\x01\x00z"s, "\x3e"), "\x3e\x02\x00" "ab\x01\x00\x00"s);
  EXPECT_EQ(Last(fake_->Events()).parts, (std::vector<std::string>{"\x3e\x01\x00z"s, "\x3e", "8"}));
}

TEST_F(ServiceTest, RunningIsPolled) {
  auto service = MakeService();
  service->Start(BuildBackupRequest(Request()));
  // Each running reply is item 67, a 4-byte little-endian flag and the end marker. A flag of 1
  // means running, 0 means not.
  fake_->PushReply("\x43\x01\x00\x00\x00\x01"s);
  fake_->PushReply("\x43\x00\x00\x00\x00\x01"s);
  EXPECT_TRUE(service->IsActionRunning());
  EXPECT_FALSE(service->IsActionRunning());
  // The poll asks for item 67 only.
  EXPECT_EQ(Last(fake_->Events()).parts[1], "\x43");
}

TEST_F(ServiceTest, MalformedRepliesAreRefusedNeverOverread) {
  // The line cases break the item, the end marker or the 2-byte length (0xffff as negative, 0x7fff
  // past the buffer), or overflow the reply size: a 33-byte line in 16, a 5-byte line in 3, a
  // 4-byte empty line in 2. The running cases give the wrong item, a reply cut before its 4-byte
  // value, or nothing at all.
  struct Case {
    std::string reply;
    size_t reply_size;
    bool line;  // line query, else running query
  } cases[] = {
      {"\x43\x00\x00\x01"s, 32000, true},           // not the item asked for
      {"\x3e\x03\x00" "abc\x02"s, 32000, true},     // no end marker
      {"\x3e\x05\x00" "abc"s, 32000, true},         // length past the reply
      {"\x3e\xff\xff" "abc\x01"s, 32000, true},     // negative length
      {"\x3e\xff\x7f" "abc\x01"s, 32000, true},     // length past the buffer
      {"\x3e"s, 32000, true},                       // only the item
      {LineReply("a line longer than the buffer"), 16, true},
      {LineReply("x"), 3, true},
      {"\x3e\x00\x00\x01"s, 2, true},
      {"\x3e\x00\x00\x00\x00\x01"s, 32000, false},
      {"\x43\x01\x00"s, 3, false},
      {""s, 32000, false},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    auto service = MakeService();
    service->SetReplySize(c.reply_size);
    service->Start(BuildBackupRequest(Request()));
    fake_->PushReply(c.reply);
    if (c.line)
      EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), kUnexpectedOutput)
          << ::testing::PrintToString(c.reply);
    else
      EXPECT_EQ(MessageOf([&] { service->IsActionRunning(); }), kUnexpectedOutput)
          << ::testing::PrintToString(c.reply);
  }
}

TEST_F(ServiceTest, LibraryFailureDropsTheHandleWithoutDetaching) {
  // Each pass makes one library call fail and runs the whole sequence; the first failure ends the
  // pass.
  for (const char* call : {"isc_service_attach", "isc_service_start", "isc_service_query",
                           "isc_service_detach"}) {
    fake_->Reset();
    // The test only checks that the fake's SQL code, status code and text pass through to the
    // ServerError.
    fake_->Fail(call, -902, 335544472, "Your user name and password are not defined.");
    std::unique_ptr<ServiceManager> service;
    try {
      service = MakeService();
      service->Start(BuildBackupRequest(Request()));
      service->ReadOutputLine();
      service->Detach();
      FAIL() << call << ": no error";
    } catch (const ServerError& error) {
      // The status text's final stop is dropped.
      EXPECT_EQ(error.Message(), "Your user name and password are not defined") << call;
      EXPECT_EQ(error.SqlCode(), -902);
      EXPECT_EQ(error.StatusCode(), 335544472);
    }
    // A failed attach leaves no connection at all.
    EXPECT_EQ(service == nullptr, std::string(call) == "isc_service_attach") << call;
    if (service) {
      EXPECT_FALSE(service->Attached()) << call;
    }
    // Destroying the manager must not detach a handle that was dropped after the failure. The only
    // detach recorded is the one that failed.
    service.reset();
    auto calls = fake_->Calls();
    EXPECT_EQ(calls.back(), call);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "isc_service_detach"),
              std::string(call) == "isc_service_detach" ? 1 : 0);
  }
}

TEST_F(ServiceTest, StatusTextsJoinLinesAndLoseOneFinalStop) {
  struct Case {
    std::string texts;  // one status text per line
    std::string message;
  } cases[] = {
      {"plain", "plain"},
      {"one stop.", "one stop"},
      {"two stops..", "two stops."},
      {"first line\nsecond line.", "first line\nsecond line"},
      {"cannot open backup file /b/x.gbk\nExiting before completion due to errors",
       "cannot open backup file /b/x.gbk\nExiting before completion due to errors"},
  };
  // Each failing attach supplies the status texts. The message must join them with newlines and
  // drop at most one trailing '.'.
  for (const Case& c : cases) {
    fake_->Reset();
    fake_->Fail("isc_service_attach", -901, 1, c.texts);
    EXPECT_EQ(MessageOf([&] { MakeService(); }), c.message);
  }
}

TEST_F(ServiceTest, SqlCode551IsARoleError) {
  fake_->Fail("isc_service_attach", -551, 335544352, "no permission for read/select access.");
  try {
    // SQL code -551 must arrive as ServerPermissionError; any other type would escape this catch
    // and fail the test.
    MakeService();
    FAIL() << "no error";
  } catch (const ServerPermissionError& error) {
    EXPECT_EQ(error.Message(), "no permission for read/select access");
    EXPECT_EQ(error.SqlCode(), -551);
    EXPECT_EQ(error.StatusCode(), 335544352);
  }
}

TEST_F(ServiceTest, DestructorDetaches) {
  // The returned temporary is destroyed at the end of the statement, and its destructor detaches.
  MakeService();
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_detach"}));
}

TEST_F(ServiceTest, VersionSixLibraryRunsABackup) {
  // A second fake library, opened separately from the suite's, checks the same call sequence
  // through FAKE_FBCLIENT_6.
  auto library = ClientLibrary::Open({FAKE_FBCLIENT_6});
  ASSERT_TRUE(library);
  FakeClient fake(FAKE_FBCLIENT_6);
  ServiceManager service(*library, "localhost", {});
  BackupRequest request;
  request.database = "/data/x.fdb";
  // The request names no file, and the builder accepts that.
  service.Start(BuildBackupRequest(request));
  EXPECT_EQ(service.ReadOutputLine(), std::nullopt);
  service.Detach();
  // A single query sufficed: with no reply queued, this fake ended the output at once.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_start",
                                                     "isc_service_query", "isc_service_detach"}));
}

}  // namespace
}  // namespace tarnby
