/*
 * Checks that TIBBackupService builds the service-manager name, parameter block and start request
 * byte for byte, reads query replies and raises the expected errors. Each check runs against the
 * FAKE_FBCLIENT_7 client library, which the suite opens once; the FakeClient attached to that
 * library records every library call as an Event (call name plus parts) and returns replies or
 * failures queued with PushReply and Fail. Tests therefore call Reset before each service they
 * build, so that Events and Calls list only that service's calls.
 */
#include "backup/ib_service.h"

#include <gtest/gtest.h>

#include "backup/ib_error.h"
#include "testsupport/fake_fbclient.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using namespace std::string_literals;

// The texts the service raises on its own, without asking the library, compared whole with
// Error::Message.
const char kNotAttached[] = "Cannot perform operation -- service is not attached";
const char kAttached[] = "Cannot perform operation -- service is attached";
const char kUnexpectedOutput[] = "Unexpected Output buffer value";

// One reply to an output-line query: 62, 2-byte length, text, end marker.
std::string LineReply(const std::string& text) {
  // For "abc" the size is 3, giving the low byte 3 and the high byte 0, so the reply is the item
  // byte, 3, 0, "abc" and the end marker; texts up to 65535 bytes fit the two length bytes.
  return "\x3e"s + static_cast<char>(text.size() & 0xff) + static_cast<char>(text.size() >> 8) +
         text + "\x01"s;
}

// Runs action and returns the message of any Error it throws, or a marker text when nothing is
// thrown, so that one EXPECT_EQ covers both the raise and its wording.
template <typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.Message();
  }
  return "<nothing raised>";
}

class ServiceTest : public ::testing::Test {
 protected:
  // The library is opened once for the whole suite and released into a raw pointer so that the
  // static member can hold it; it is deleted only after the fake that records its calls.
  static void SetUpTestSuite() {
    library_ = ClientLibrary::Open({FAKE_FBCLIENT_7}).release();
    fake_ = new FakeClient(FAKE_FBCLIENT_7);
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete library_;
  }
  // A null library would make every test fail confusingly, so each test stops here first; Reset
  // clears what the previous test recorded.
  void SetUp() override {
    ASSERT_NE(library_, nullptr);
    fake_->Reset();
  }

  // A service as the backup run sets it up.
  std::unique_ptr<TIBBackupService> MakeService(const std::string& password = "masterkey") {
    auto service = std::make_unique<TIBBackupService>(*library_);
    service->SetLoginPrompt(false);
    service->SetServerName("db1");
    service->SetProtocol(TProtocol::TCP);
    service->SetParam("user_name", "SYSDBA");
    service->SetParam("password", password);
    service->SetDatabaseName("/data/x.fdb");
    service->BackupFile().push_back("/b/x.gbk");
    return service;
  }
  // events must not be empty, since back() on an empty vector is undefined.
  static const FakeClient::Event& Last(const std::vector<FakeClient::Event>& events) {
    return events.back();
  }

  static inline const ClientLibrary* library_ = nullptr;
  static inline FakeClient* fake_ = nullptr;
};

// The block holds only parameters the service accepts, each value after its own tag: a prefixed,
// mixed-case name still maps to the user name, a value keeps everything after the first '=',
// entries "" and " =x" add nothing, and "password=" passed through SetParams is still sent with a
// zero length.
TEST_F(ServiceTest, AttachSendsServiceNameAndBlockBytes) {
  struct Case {
    std::vector<std::string> params;
    std::string block;
  } cases[] = {
      {{"user_name=SYSDBA", "password=masterkey"},
       "\x02\x02\x1c\x06SYSDBA\x1d\x09masterkey"s},
      {{"user_name=SYSDBA"}, "\x02\x02\x1c\x06SYSDBA"s},
      {{"ISC_SPB_User_Name=a=b", "", " =x", "password="}, "\x02\x02\x1c\x03" "a=b\x1d\x00"s},
      {{}, "\x02\x02"s},
  };
  // Each case resets the fake and builds a fresh service, so events[0] is that case's attach.
  for (const Case& c : cases) {
    fake_->Reset();
    TIBBackupService service(*library_);
    service.SetLoginPrompt(false);
    service.SetServerName("db1");
    service.SetParams(c.params);
    service.Attach();
    auto events = fake_->Events();
    // Attach makes exactly one library call, and the service name and parameter block are its
    // first two parts.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parts[0], "db1:service_mgr");
    EXPECT_EQ(events[0].parts[1], c.block) << c.params.size();
    EXPECT_TRUE(service.Active());
  }
}

// SetParam with an empty value removes the parameter, so no password entry reaches the block.
TEST_F(ServiceTest, EmptyPasswordIsLeftOutOfTheBlock) {
  auto service = MakeService("");
  EXPECT_EQ(service->Params(), std::vector<std::string>{"user_name=SYSDBA"});
  service->SetActive(true);
  EXPECT_EQ(Last(fake_->Events()).parts[1], "\x02\x02\x1c\x06SYSDBA"s);
}

// With server "localhost", each protocol joins the server name and "service_mgr" in its own form;
// Local drops the server name.
TEST_F(ServiceTest, ServiceNameFollowsProtocol) {
  struct Case {
    TProtocol protocol;
    std::string name;
  } cases[] = {{TProtocol::TCP, "localhost:service_mgr"},
               {TProtocol::SPX, "localhost@service_mgr"},
               {TProtocol::NamedPipe, "\\\\localhost\\service_mgr"},
               {TProtocol::Local, "service_mgr"}};
  for (const Case& c : cases) {
    fake_->Reset();
    TIBBackupService service(*library_);
    service.SetLoginPrompt(false);
    service.SetServerName("localhost");
    service.SetProtocol(c.protocol);
    service.Attach();
    EXPECT_EQ(fake_->Events().at(0).parts[0], c.name);
  }
}

// A new service starts Local; naming a server switches it to TCP, clearing the name switches it
// back to Local whatever protocol was set, and setting Local clears the name. The defaults are a
// 32000-byte buffer and the login prompt on.
TEST_F(ServiceTest, ServerNameAndProtocolKeepEachOtherConsistent) {
  TIBBackupService service(*library_);
  EXPECT_EQ(service.Protocol(), TProtocol::Local);
  service.SetServerName("db1");
  EXPECT_EQ(service.Protocol(), TProtocol::TCP);
  service.SetProtocol(TProtocol::SPX);
  service.SetServerName("");
  EXPECT_EQ(service.Protocol(), TProtocol::Local);
  service.SetServerName("db1");
  service.SetProtocol(TProtocol::Local);
  EXPECT_EQ(service.ServerName(), "");
  EXPECT_EQ(service.BufferSize(), 32000);
  EXPECT_TRUE(service.LoginPrompt());
}

// Names match without regard to case: setting "USER_NAME" replaces "user_name" in its place and
// takes the new spelling, and an empty value deletes the entry.
TEST_F(ServiceTest, ParamsReplaceAndRemoveByName) {
  TIBBackupService service(*library_);
  service.SetParam("user_name", "a");
  service.SetParam("password", "p");
  service.SetParam("USER_NAME", "b");
  EXPECT_EQ(service.Params(), (std::vector<std::string>{"USER_NAME=b", "password=p"}));
  EXPECT_EQ(service.Param("user_name"), "b");
  service.SetParam("password", "");
  EXPECT_EQ(service.Params(), (std::vector<std::string>{"USER_NAME=b"}));
}

// Each refused parameter raises before any library call and leaves the service inactive; the user
// name and password are limited to 255 bytes.
TEST_F(ServiceTest, RefusedParametersAreNeverSent) {
  struct Case {
    std::string param;
    std::string message;
  } cases[] = {
      {"sql_role_name=r", "SPB Constant Not supported"},
      {"isc_spb_verbose=1", "SPB Constant Not supported"},
      {"Connect_Timeout=5", "SPB Constant Not supported"},
      {"role=x", "SPB Constant Unknown"},
      {" user_name=x", "SPB Constant Unknown"},
      {"user_name=" + std::string(256, 'u'),
       "The user name is 256 bytes long; the service manager accepts at most 255"},
      {"password=" + std::string(300, 'p'),
       "The password is 300 bytes long; the service manager accepts at most 255"},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    TIBBackupService service(*library_);
    service.SetLoginPrompt(false);
    service.SetServerName("db1");
    service.SetParams({"user_name=SYSDBA", c.param});
    EXPECT_EQ(MessageOf([&] { service.Attach(); }), c.message) << c.param;
    EXPECT_FALSE(service.Active());
    EXPECT_TRUE(fake_->Events().empty());
    // The refused block is built again on the next attempt, not skipped.
    EXPECT_EQ(MessageOf([&] { service.Attach(); }), c.message) << c.param;
  }
  // The boundary: a 255-byte user name is accepted, its length written as the single byte 0xff.
  TIBBackupService service(*library_);
  service.SetLoginPrompt(false);
  service.SetParams({"user_name=" + std::string(255, 'u')});
  service.Attach();
  EXPECT_EQ(fake_->Events().at(0).parts[1], "\x02\x02\x1c\xff"s + std::string(255, 'u'));
}

// The start request carries the database name, an options word, the verbose flag only when set,
// the blocking factor only when nonzero, and one entry per backup file; a blank file entry adds
// nothing, and "name=number" adds the number after the name.
TEST_F(ServiceTest, StartRequestBytes) {
  struct Case {
    bool verbose;
    int blocking_factor;
    TIBBackupOptions options;
    std::vector<std::string> files;
    std::string request;
  } cases[] = {
      {false, 0, {}, {"/b/x.gbk"},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x05\x08\x00/b/x.gbk"s},
      {true, 0, {}, {"/b/x.gbk"},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x00\x00\x00\x00\x6b\x05\x08\x00/b/x.gbk"s},
      {true, 513, {TIBBackupOption::IgnoreChecksums, TIBBackupOption::ConvertExtTables}, {},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x41\x00\x00\x00\x6b\x06\x01\x02\x00\x00"s},
      {false, 0,
       {TIBBackupOption::IgnoreChecksums, TIBBackupOption::IgnoreLimbo,
        TIBBackupOption::MetadataOnly, TIBBackupOption::NoGarbageCollection,
        TIBBackupOption::OldMetadataDesc, TIBBackupOption::NonTransportable,
        TIBBackupOption::ConvertExtTables},
       {"  ", "/b/x=1000", "/b/y= 70000"},
       "\x01\x6a\x0b\x00/data/x.fdb\x6c\x7f\x00\x00\x00"
       "\x05\x04\x00/b/x\x07\xe8\x03\x00\x00\x05\x04\x00/b/y\x07\x70\x11\x01\x00"s},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    auto service = MakeService();
    service->SetVerbose(c.verbose);
    service->SetBlockingFactor(c.blocking_factor);
    service->Options() = c.options;
    service->BackupFile() = c.files;
    service->Attach();
    service->ServiceStart();
    EXPECT_EQ(Last(fake_->Events()).call, "isc_service_start");
    EXPECT_EQ(Last(fake_->Events()).parts[0], c.request);
    EXPECT_EQ(service->ServiceAction(), 1);
  }
}

// A length after '=' that is not a number raises ConvertError while the request is being built, so
// only the attach has reached the library and the service stays attached.
TEST_F(ServiceTest, LengthThatIsNotANumberFailsBeforeAnythingIsSent) {
  auto service = MakeService();
  service->BackupFile() = {"/b/x=y"};
  service->Attach();
  try {
    service->ServiceStart();
    FAIL() << "no error";
  } catch (const ConvertError& error) {
    EXPECT_EQ(error.Message(), "'y' is not a valid integer value");
  }
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"isc_service_attach"});
  EXPECT_TRUE(service->Active());
  // Since no start went through, reading output is refused just as before any start.
  EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), "Query Parameters missing or incorrect");
}

// Messages raised on the client side: operations that need an attachment, settings that cannot
// change while attached, a missing server name, and a login prompt nobody answers.
TEST_F(ServiceTest, ClientSideMessages) {
  auto service = MakeService();
  EXPECT_EQ(MessageOf([&] { service->ServiceStart(); }), kNotAttached);
  EXPECT_EQ(MessageOf([&] { service->Detach(); }), kNotAttached);
  EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), "Query Parameters missing or incorrect");

  service->SetActive(true);
  EXPECT_EQ(MessageOf([&] { service->Attach(); }), kAttached);
  EXPECT_EQ(MessageOf([&] { service->SetServerName("db2"); }), kAttached);
  EXPECT_EQ(MessageOf([&] { service->SetProtocol(TProtocol::SPX); }), kAttached);
  EXPECT_EQ(MessageOf([&] { service->SetParam("password", "x"); }), kAttached);
  // Setting the same server name again is not a change and does not raise; the database name may
  // change while attached, and an empty one makes the start fail.
  service->SetServerName("db1");  // unchanged values are no change
  service->SetDatabaseName("");
  EXPECT_EQ(MessageOf([&] { service->ServiceStart(); }), "start Parameters missing or incorrect");
  service->SetActive(false);

  TIBBackupService unnamed(*library_);
  unnamed.SetLoginPrompt(false);
  unnamed.SetProtocol(TProtocol::TCP);
  EXPECT_EQ(MessageOf([&] { unnamed.Attach(); }), "Server Name Missing");

  // The login prompt is on by default: without OnLogin the attach is cancelled, while OnLogin may
  // replace the parameters, and OnAttach runs once the attach succeeds.
  TIBBackupService prompting(*library_);
  EXPECT_EQ(MessageOf([&] { prompting.Attach(); }), "Operation cancelled at user's request");
  prompting.OnLogin = [](std::vector<std::string>& params) { params = {"user_name=me"}; };
  bool attached = false;
  prompting.OnAttach = [&] { attached = true; };
  prompting.Attach();
  EXPECT_TRUE(attached);
  EXPECT_EQ(Last(fake_->Events()).parts[1], "\x02\x02\x1c\x02me"s);
}

// Each ReadOutputLine sends one query for the line item with the buffer size; a text is cut at an
// embedded NUL, and an empty line marks the end of the output.
TEST_F(ServiceTest, OutputIsReadLineByLineUntilTheEmptyLine) {
  auto service = MakeService();
  service->SetVerbose(true);
  service->SetActive(true);
  service->ServiceStart();
  fake_->PushReply(LineReply("gbak: readied database /data/x.fdb for backup"));
  fake_->PushReply(LineReply("cut"s + '\0' + "off"));
  fake_->PushReply(LineReply(""));
  EXPECT_EQ(service->ReadOutputLine(), "gbak: readied database /data/x.fdb for backup");
  EXPECT_FALSE(service->OutputEnded());
  EXPECT_EQ(service->ReadOutputLine(), "cut");
  EXPECT_EQ(service->ReadOutputLine(), "");
  EXPECT_TRUE(service->OutputEnded());
  // Once the output has ended, further reads return "" without querying the library, so four reads
  // make three queries.
  EXPECT_EQ(service->ReadOutputLine(), "");
  auto events = fake_->Events();
  int queries = 0;
  for (const auto& event : events) {
    if (event.call != "isc_service_query") continue;
    ++queries;
    EXPECT_EQ(event.parts, (std::vector<std::string>{"", "\x3e", "32000"}));
  }
  EXPECT_EQ(queries, 3);
  service->SetActive(false);
  EXPECT_EQ(Last(fake_->Events()).call, "isc_service_detach");
}

// Each IsActionRunning sends one query and reads the reply's value, nonzero meaning running; the
// replies are consumed in the order pushed.
TEST_F(ServiceTest, RunningIsPolled) {
  auto service = MakeService();
  service->Attach();
  service->ServiceStart();
  fake_->PushReply("\x43\x01\x00\x00\x00\x01"s);
  fake_->PushReply("\x43\x00\x00\x00\x00\x01"s);
  EXPECT_TRUE(service->IsActionRunning());
  EXPECT_FALSE(service->IsActionRunning());
  EXPECT_EQ(Last(fake_->Events()).parts[1], "\x43");
}

// Each reply is checked against its item, length, end marker and the buffer size before anything
// is read from it, and any mismatch raises the same message.
TEST_F(ServiceTest, MalformedRepliesAreRefusedNeverOverread) {
  struct Case {
    std::string reply;
    int buffer_size;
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
    service->SetBufferSize(c.buffer_size);
    service->Attach();
    service->ServiceStart();
    fake_->PushReply(c.reply);
    if (c.line)
      EXPECT_EQ(MessageOf([&] { service->ReadOutputLine(); }), kUnexpectedOutput)
          << ::testing::PrintToString(c.reply);
    else
      EXPECT_EQ(MessageOf([&] { service->IsActionRunning(); }), kUnexpectedOutput)
          << ::testing::PrintToString(c.reply);
  }
}

// Whichever of the four calls fails, the ServerError carries the status text, SQL code and error
// code, and the service becomes inactive without calling detach afterwards.
TEST_F(ServiceTest, LibraryFailureDropsTheHandleWithoutDetaching) {
  for (const char* call : {"isc_service_attach", "isc_service_start", "isc_service_query",
                           "isc_service_detach"}) {
    fake_->Reset();
    fake_->Fail(call, -902, 335544472, "Your user name and password are not defined.");
    auto service = MakeService();
    try {
      service->Attach();
      service->ServiceStart();
      service->ReadOutputLine();
      service->Detach();
      FAIL() << call << ": no error";
    } catch (const ServerError& error) {
      EXPECT_EQ(error.Message(), "Your user name and password are not defined") << call;
      EXPECT_EQ(error.SQLCode(), -902);
      EXPECT_EQ(error.IBErrorCode(), 335544472);
    }
    EXPECT_FALSE(service->Active()) << call;
    // Deactivating an inactive service and destroying it add no further calls, so the failed call
    // stays the last one and detach appears only when it was the call that failed.
    service->SetActive(false);
    service.reset();
    auto calls = fake_->Calls();
    EXPECT_EQ(calls.back(), call);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "isc_service_detach"),
              std::string(call) == "isc_service_detach" ? 1 : 0);
  }
}

// The status texts are joined with newlines, and only one final full stop is removed: "two
// stops.." becomes "two stops.".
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
  for (const Case& c : cases) {
    fake_->Reset();
    fake_->Fail("isc_service_attach", -901, 1, c.texts);
    auto service = MakeService();
    EXPECT_EQ(MessageOf([&] { service->Attach(); }), c.message);
  }
}

// SQL code -551 raises the ServerPermissionError subtype, with the same message, SQL code and
// error code as other server errors.
TEST_F(ServiceTest, SqlCode551IsARoleError) {
  fake_->Fail("isc_service_attach", -551, 335544352, "no permission for read/select access.");
  auto service = MakeService();
  try {
    service->Attach();
    FAIL() << "no error";
  } catch (const ServerPermissionError& error) {
    EXPECT_EQ(error.Message(), "no permission for read/select access");
    EXPECT_EQ(error.SQLCode(), -551);
    EXPECT_EQ(error.IBErrorCode(), 335544352);
  }
}

// The temporary service is destroyed at the end of the statement, and its destructor detaches the
// attachment it still holds.
TEST_F(ServiceTest, DestructorDetaches) {
  MakeService()->SetActive(true);
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_detach"}));
}

// A second library and fake for the older client run the same attach, start, one query and detach;
// a first reply with no pushed data reads as the empty, final line.
TEST_F(ServiceTest, VersionSixLibraryRunsABackup) {
  auto library = ClientLibrary::Open({FAKE_FBCLIENT_6});
  ASSERT_TRUE(library);
  FakeClient fake(FAKE_FBCLIENT_6);
  TIBBackupService service(*library);
  service.SetLoginPrompt(false);
  service.SetServerName("localhost");
  service.SetDatabaseName("/data/x.fdb");
  service.SetActive(true);
  service.ServiceStart();
  EXPECT_EQ(service.ReadOutputLine(), "");
  EXPECT_TRUE(service.OutputEnded());
  service.SetActive(false);
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_start",
                                                     "isc_service_query", "isc_service_detach"}));
}

}  // namespace
}  // namespace tarnby
