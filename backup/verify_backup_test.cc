// VerifyBackup's steps against the fake client library: what is restored from
// where, that the scratch database is dropped after every failure but never when
// the server refused it for existing, and what the outcome says.
#include "backup/verify_backup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backup/service_requests.h"
#include "testsupport/fake_client_test.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::TempDir;
using testing::WriteFile;
using namespace std::string_literals;

// Each test calls VerifyBackup against the fake client library. It then reads the fake's recorded
// calls to check which requests went out, which names were attached and whether the scratch
// database was dropped.
class VerifyBackupTest : public testing::ProcessFakeClientTest {
 protected:
  // The fake library is loaded once for the whole suite, and every test reaches it through fake_.
  static void SetUpTestSuite() { UseFake(FAKE_FBCLIENT); }
  // By default the outcome has one backup file on server db1 and an empty compressed path, so the
  // server restores its own file into a database under "/scratch".
  void SetUp() override {
    ProcessFakeClientTest::SetUp();
    entry_.user_name = "SYSDBA";
    entry_.password = "pw";
    policy_.verify = true;
    policy_.verify_dir = "/scratch";
    outcome_.result = EntryResult::kOk;
    outcome_.server = "db1";
    outcome_.files.push_back({"/srv/backups/e.gbk", std::nullopt, "", std::nullopt});
  }

  // The start requests sent, in order.
  static std::vector<std::string> Starts() {
    // Only the first part of each isc_service_start event is kept, in the order the fake recorded
    // them.
    std::vector<std::string> starts;
    for (const auto& event : fake_->Events())
      if (event.call == "isc_service_start") starts.push_back(event.parts[0]);
    return starts;
  }
  // Service and database attachments go into one list in call order, so a test can check both the
  // service manager name and the scratch database name.
  static std::vector<std::string> Attaches() {
    std::vector<std::string> names;
    for (const auto& event : fake_->Events())
      if (event.call == "isc_service_attach" || event.call == "isc_attach_database")
        names.push_back(event.parts[0]);
    return names;
  }
  // True when any isc_drop_database call was recorded, whether or not it succeeded.
  static bool Dropped() {
    for (const auto& event : fake_->Events())
      if (event.call == "isc_drop_database") return true;
    return false;
  }
  // The scratch database's path, as the restore named it.
  static std::string ScratchOf(const std::string& restore) {
    // The first byte with this value marks the name. The byte after it gives the name's length,
    // and the name itself starts three bytes past the marker.
    const size_t at = restore.find('\x6a');
    const size_t length = static_cast<unsigned char>(restore[at + 1]);
    return restore.substr(at + 3, length);
  }

  BackupEntry entry_;
  EntryPolicy policy_;
  EntryOutcome outcome_;
};

// With no local copy, the restore names the server's own backup path, and validation then runs on
// the same scratch name. The attachments are two service sessions followed by the scratch database
// on db1.
TEST_F(VerifyBackupTest, ServerRestoresItsOwnFileValidatesAndDrops) {
  const VerifyOutcome result = VerifyBackup("e", entry_, policy_, outcome_);
  EXPECT_TRUE(result.ok) << result.error;
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  const std::string scratch = ScratchOf(starts[0]);
  EXPECT_EQ(scratch.rfind("/scratch/tarnby-verify-e-", 0), 0u) << scratch;
  EXPECT_EQ(starts[0], BuildRestoreRequest({{"/srv/backups/e.gbk"}, scratch, false, false}));
  EXPECT_EQ(starts[1], BuildValidateRequest(scratch));
  EXPECT_EQ(Attaches(), (std::vector<std::string>{"db1:service_mgr", "db1:service_mgr",
                                                  "db1:" + scratch}));
  EXPECT_TRUE(Dropped());
}

TEST_F(VerifyBackupTest, LocalFileIsStreamedToTheVerifyServer) {
  TempDir dir;
  outcome_.files[0].compressed_path = dir.File("e.gbk");  // plain: read as it is
  WriteFile(outcome_.files[0].compressed_path, "backup bytes");
  policy_.verify_server = "checker";
  fake_->PushReply("\x4e\x00\x01\x00\x00\x01"s);  // wants 256 bytes
  fake_->PushReply("\x4e\x00\x01\x00\x00\x01"s);  // and more: the end
  const VerifyOutcome result = VerifyBackup("e", entry_, policy_, outcome_);
  EXPECT_TRUE(result.ok) << result.error;
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Bytes coming from this machine make the restore read "stdin" instead of a path.
  EXPECT_EQ(starts[0], BuildRestoreRequest({{"stdin"}, ScratchOf(starts[0]), false, false}));
  std::vector<std::string> sent;
  for (const auto& event : fake_->Events())
    if (event.call == "isc_service_query" && !event.parts[0].empty()) sent.push_back(event.parts[0]);
  EXPECT_EQ(sent, (std::vector<std::string>{"\x3e\x0c\x00" "backup bytes"s, "\x3e\x00\x00"s}));
  // The verify server takes the place of the entry's server db1 for the service attach.
  EXPECT_EQ(Attaches().front(), "checker:service_mgr");
}

// Each case fails one call once with the server's text, and the error must be that text unchanged.
// The scratch database is dropped when the restore or the validation fails, but not when the name
// was already taken or nothing could be attached.
TEST_F(VerifyBackupTest, FailuresKeepTheServersTextAndDropOnlyWhatWasOurs) {
  const struct {
    const char* what;
    const char* call;  // fails once
    const char* text;
    int skip_queries;  // queries that succeed before the failing one
    bool dropped;
  } cases[] = {
      {"restore fails", "isc_service_query", "expected data attribute", 0, true},
      {"validation fails", "isc_service_query", "Validation error: page 12 is of wrong type", 1,
       true},
      {"scratch name taken", "isc_service_query",
       "database /scratch/x.fdb already exists.  To replace it, use the -REP switch", 0, false},
      {"cannot attach", "isc_service_attach", "Unable to complete network request to host", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's events, replies and failures, so Dropped and the queued replies
    // start fresh each round.
    fake_->Reset();
    // The restore's last query answers "done"; the failing one comes after.
    for (int i = 0; i < c.skip_queries; ++i) fake_->PushReply("\x3e\x00\x00\x01"s);
    fake_->Fail(c.call, -901, 335544344, c.text);
    const VerifyOutcome result = VerifyBackup("e", entry_, policy_, outcome_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.text);
    EXPECT_EQ(Dropped(), c.dropped);
  }
}

// A validation that completes but sends back text still fails, and that text becomes the error.
TEST_F(VerifyBackupTest, ValidationOutputIsAFailure) {
  fake_->PushReply("\x3e\x00\x00\x01"s);  // the restore ends
  const std::string text = "Number of data page errors";
  fake_->PushReply("\x3e"s + static_cast<char>(text.size()) + "\x00"s + text + "\x01"s);
  const VerifyOutcome result = VerifyBackup("e", entry_, policy_, outcome_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Number of data page errors");
  EXPECT_TRUE(Dropped());
}

// Even when restore and validation succeed, a failed drop makes the result a failure, and the
// drop's text appears after "could not be dropped: ".
TEST_F(VerifyBackupTest, AFailedDropFailsAGoodVerification) {
  fake_->Fail("isc_drop_database", -901, 335544351, "object in use");
  const VerifyOutcome result = VerifyBackup("e", entry_, policy_, outcome_);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("could not be dropped: object in use"), std::string::npos)
      << result.error;
}

}  // namespace
}  // namespace tarnby
