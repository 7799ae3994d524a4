/*
 * Tests EventLog both against a SyslogCatcher that receives what the system log would receive and
 * against files in a temporary directory. The system-log tests check each level's label and
 * priority, the custom level and its handler, that message text is never read as a format, lazy
 * and single opening, and which identity is used. The file tests check line layout, truncation on
 * each opening, default names taken from a faked argv[0], failure to create the file and closing
 * of its descriptor. OpenDescriptorsOn counts this process's descriptors by reading /proc/self/fd
 * links.
 */
#include "eventlog/event_log.h"

#include <dirent.h>
#include <errno.h>
#include <syslog.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "testsupport/syslog_catcher.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::ReadFile;
using testing::SyslogCatcher;
using testing::SyslogRecord;
using testing::TempDir;
using testing::WriteFile;

// Other programs may log while a catcher listens; a per-process name keeps
// their records apart from ours.
std::string UniqueName(const char* base) { return std::string(base) + "-" + std::to_string(getpid()); }

// Pretends the program was invoked under another argv[0] for one test.
class InvokedAs {
 public:
  // Points program_invocation_name at this object's own copy of the path, so the object must
  // outlive any code that reads the name; the destructor puts the saved pointer back.
  explicit InvokedAs(std::string path) : path_(std::move(path)), saved_(program_invocation_name) {
    program_invocation_name = path_.data();
  }
  ~InvokedAs() { program_invocation_name = saved_; }

 private:
  std::string path_;
  char* saved_;
};

// How many descriptors of this process are open on path.
int OpenDescriptorsOn(const std::string& path) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  // Each entry under /proc/self/fd is a link whose target is the opened path; "." and ".." are not
  // links, so readlink fails on them and they are not counted.
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not terminate the text, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
  }
  closedir(dir);
  return count;
}

class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    catcher_ = SyslogCatcher::Start(&why_not);
    // Without a catcher nothing could be observed, so the test is skipped with the reason Start
    // returned.
    if (!catcher_) GTEST_SKIP() << why_not;
    // A per-process identity keeps these records apart from other programs' records.
    log_.SetIdentification(ident_);
  }

  // The record with exactly this text under ident, or a failure.
  void ExpectRecord(const std::string& ident, const std::string& message, int priority) {
    std::optional<SyslogRecord> record = catcher_->WaitForMessage(ident, message);
    ASSERT_TRUE(record) << "no \"" << message << "\" under \"" << ident << "\"";
    EXPECT_EQ(record->priority, priority) << message;
  }

  std::unique_ptr<SyslogCatcher> catcher_;
  std::string ident_ = UniqueName("eventlog-test");
  EventLog log_;
};

TEST_F(SystemLogTest, EachLevelHasItsLabelAndPriority) {
  struct Case {
    EventType type;
    std::string label;
    int priority;
  } cases[] = {
      {EventType::kInfo, "Info", LOG_USER | LOG_INFO},  // 14
      {EventType::kWarning, "Warning", LOG_USER | LOG_WARNING},
      {EventType::kError, "Error", LOG_USER | LOG_ERR},  // 11
      {EventType::kDebug, "Debug", LOG_USER | LOG_DEBUG},
  };
  for (const Case& c : cases) {
    log_.Log(c.type, "via Log " + c.label);
    // Each record carries the bracketed label before the text, and its priority is LOG_USER plus
    // the level, since the log adds no facility bits.
    ExpectRecord(ident_, "[" + c.label + "] via Log " + c.label, c.priority);
  }
  log_.Info("plain info");
  log_.Error("plain error");
  log_.Warning("plain warning");
  log_.Debug("plain debug");
  // LOG_USER is 8, so Info 6 gives 14, Error 3 gives 11, Warning 4 gives 12 and Debug 7 gives 15.
  ExpectRecord(ident_, "[Info] plain info", 14);
  ExpectRecord(ident_, "[Error] plain error", 11);
  ExpectRecord(ident_, "[Warning] plain warning", 12);
  ExpectRecord(ident_, "[Debug] plain debug", 15);
}

TEST_F(SystemLogTest, CustomLevelZeroGoesOutAsNoticeAndStaysFive) {
  ASSERT_EQ(log_.CustomLevel(), 0);
  log_.Log(EventType::kCustom, "first");
  // The label is taken before SystemPriority replaces 0 with 5, so this record still reads Custom
  // (0) while its priority is already LOG_NOTICE.
  ExpectRecord(ident_, "[Custom (0)] first", LOG_USER | LOG_NOTICE);
  EXPECT_EQ(log_.CustomLevel(), 5);
  log_.Log(EventType::kCustom, "second");
  ExpectRecord(ident_, "[Custom (5)] second", LOG_USER | LOG_NOTICE);
}

TEST_F(SystemLogTest, CustomPriorityHandlerChoosesThePriority) {
  std::vector<uint32_t> offered;
  log_.SetCustomLevel(6);
  log_.SetCustomPriorityHandler([&](EventLog& sender, uint32_t& priority) {
    EXPECT_EQ(&sender, &log_);
    offered.push_back(priority);
    // Replaces the offered level 6 with LOG_CRIT, so the record goes out at 8 plus 2.
    priority = LOG_CRIT;
  });
  log_.Log(EventType::kCustom, "critical");
  ExpectRecord(ident_, "[Custom (6)] critical", LOG_USER | LOG_CRIT);
  EXPECT_EQ(offered, std::vector<uint32_t>{6});
  // Only custom messages ask the handler.
  log_.Info("not custom");
  ExpectRecord(ident_, "[Info] not custom", 14);
  EXPECT_EQ(offered.size(), 1u);
}

TEST_F(SystemLogTest, MessageIsNeverAFormat) {
  // Each percent sign must come through as written, so the text is not read as a format anywhere
  // on its way.
  log_.Info("100% sure: %s %d %n %%");
  ExpectRecord(ident_, "[Info] 100% sure: %s %d %n %%", 14);
  // Format expands only its own pattern; the argument "%s stays" is inserted as it stands.
  log_.Info(Format("listening on port %d, %s", 3070, "%s stays"));
  ExpectRecord(ident_, "[Info] listening on port 3070, %s stays", 14);
}

// The system log keeps the identity it was opened with, which shows whether
// it was opened again.
TEST_F(SystemLogTest, OpenTwiceOpensOnce) {
  log_.Open();
  log_.SetIdentification(ident_ + "-renamed");
  // Already open, so this returns early and the rename is not picked up yet.
  log_.Open();
  log_.Info("still first identity");
  ExpectRecord(ident_, "[Info] still first identity", 14);

  log_.Close();
  log_.Open();
  log_.Info("new identity");
  ExpectRecord(ident_ + "-renamed", "[Info] new identity", 14);
}

TEST_F(SystemLogTest, WritingWhileClosedOpensAndStaysOpen) {
  ASSERT_FALSE(log_.IsOpen());
  log_.Info("opens");
  EXPECT_TRUE(log_.IsOpen());
  ExpectRecord(ident_, "[Info] opens", 14);
  log_.Error("still open");
  EXPECT_TRUE(log_.IsOpen());
  ExpectRecord(ident_, "[Error] still open", 11);
}

TEST_F(SystemLogTest, EmptyIdentificationBecomesProgramName) {
  std::string program = UniqueName("tarnby");
  // The dot in the directory name is ignored and only ".bin" is dropped, leaving program as the
  // identity.
  InvokedAs invoked("/usr/sbin.d/" + program + ".bin");
  log_.SetIdentification("");
  log_.Info("named after the program");
  EXPECT_EQ(log_.Identification(), program);
  ExpectRecord(program, "[Info] named after the program", 14);
}

TEST_F(SystemLogTest, DestroyingAnOpenLogClosesIt) {
  auto doomed = std::make_unique<EventLog>();
  doomed->SetIdentification(ident_ + "-doomed");
  doomed->Info("last words");
  ExpectRecord(ident_ + "-doomed", "[Info] last words", 14);
  doomed.reset();
  // After closelog the C library falls back to the program's own name.
  syslog(LOG_USER | LOG_INFO, "%s", "after the log is gone");
  std::optional<SyslogRecord> record = catcher_->WaitFor(
      [](const SyslogRecord& r) { return r.message == "after the log is gone"; });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ident, program_invocation_short_name);
}

TEST(EventLog, PlacesCannotChangeWhileOpen) {
  TempDir dir;
  EventLog log;
  log.SetFileName(dir.File("a.log"));
  log.Open();  // the system log: opening it sends nothing
  try {
    log.SetTarget(LogTarget::kFile);
    FAIL() << "target changed while open";
  } catch (const EventLogError& e) {
    EXPECT_STREQ(e.what(), "Operation not allowed when eventlog is active.");
  }
  EXPECT_EQ(log.Target(), LogTarget::kSystem);
  EXPECT_THROW(log.SetFileName(dir.File("b.log")), EventLogError);
  // A refused change leaves the earlier value in place.
  EXPECT_EQ(log.FileName(), dir.File("a.log"));
  EXPECT_TRUE(log.IsOpen());

  log.Close();
  // Once closed, both setters are accepted again.
  log.SetTarget(LogTarget::kFile);
  log.SetFileName(dir.File("b.log"));
  EXPECT_EQ(log.Target(), LogTarget::kFile);
}

TEST(EventLog, ProgramNameAndDefaultFileName) {
  struct Case {
    std::string invoked, name, file;
  } cases[] = {
      {"/usr/sbin/tarnby", "tarnby", "/tmp/tarnby.log"},
      {"tarnby.exe", "tarnby", "/tmp/tarnby.log"},
      {"/opt/v1.2/remotetarnby", "remotetarnby", "/tmp/remotetarnby.log"},
      {"./backup.tar.gz", "backup.tar", "/tmp/backup.tar.log"},
  };
  // The third case has a dot only in a directory, which is not an extension; the fourth drops only
  // the last of two extensions.
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramNameFrom(c.invoked), c.name) << c.invoked;
    EXPECT_EQ(DefaultLogFileNameFrom(c.invoked), c.file) << c.invoked;
  }
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings must come before any opening, since SetTarget and SetFileName throw while
    // open.
    log_.SetTarget(LogTarget::kFile);
    log_.SetFileName(path_);
    log_.SetIdentification("filelog");
  }

  TempDir dir_;
  std::string path_ = dir_.File("events.log");
  EventLog log_;
};

// '#' in the pattern stands for any digit; everything else must match.
bool LooksLike(const std::string& text, const std::string& pattern) {
  // The length check comes first, so the loop never indexes past either string.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps isdigit's argument non-negative for bytes above 127.
    bool ok = pattern[i] == '#' ? isdigit(static_cast<unsigned char>(text[i])) != 0
                                : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The default stamp pattern with each digit as '#'.
const std::string kStamp = "####-##-## ##:##:##.###";

TEST_F(FileLogTest, LinesCarryIdentStampAndLevel) {
  // "%s" reaches the file as written.
  log_.Info("hello %s");
  log_.Error("broken");
  log_.Log(EventType::kCustom, "custom");
  std::string text = ReadFile(path_);
  EXPECT_TRUE(LooksLike(text, "filelog [" + kStamp + " Info] hello %s\n" +  //
                                  "filelog [" + kStamp + " Error] broken\n" +
                                  "filelog [" + kStamp + " Custom (0)] custom\n"))
      << text;
  // No priority is worked out for the file, so the custom level is left alone.
  EXPECT_EQ(log_.CustomLevel(), 0);
  EXPECT_EQ(log_.TimeStampFormat(), "yyyy-mm-dd hh:nn:ss.zzz");
}

TEST_F(FileLogTest, EveryOpeningStartsTheFileAnew) {
  WriteFile(path_, "old content\n");
  log_.Open();
  // Opening truncates the old content before any line is written.
  EXPECT_EQ(ReadFile(path_), "");
  log_.Info("one");
  log_.Open();  // already open: not truncated again
  log_.Info("two");
  EXPECT_TRUE(LooksLike(ReadFile(path_), "filelog [" + kStamp + " Info] one\n" +  //
                                             "filelog [" + kStamp + " Info] two\n"))
      << ReadFile(path_);
  log_.Close();
  // Reopening truncates again, dropping "one" and "two".
  log_.Open();
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(FileLogTest, EmptyIdentificationStaysEmpty) {
  log_.SetIdentification("");
  log_.SetTimeStampFormat("hh:nn");
  log_.Warning("anonymous");
  // An empty identification leaves the line starting with a space, and "hh:nn" gives a
  // five-character stamp.
  EXPECT_TRUE(LooksLike(ReadFile(path_), " [##:## Warning] anonymous\n")) << ReadFile(path_);
  EXPECT_EQ(log_.Identification(), "");
}

TEST_F(FileLogTest, EmptyFileNameIsNamedAfterTheProgram) {
  std::string program = UniqueName("tarnby");
  // The default file lands in /tmp, so a per-process name avoids clashes, and the file is removed
  // below.
  InvokedAs invoked("/usr/sbin/" + program + ".bin");
  EventLog log;
  log.SetTarget(LogTarget::kFile);
  log.Info("default place");
  std::string expected = "/tmp/" + program + ".log";
  EXPECT_EQ(log.FileName(), expected);
  log.Close();
  std::string text = ReadFile(expected);
  unlink(expected.c_str());
  EXPECT_NE(text.find("] default place\n"), std::string::npos) << text;
}

TEST_F(FileLogTest, UncreatableFileRaisesAndStaysClosed) {
  std::string bad = dir_.File("no/such/dir.log");
  log_.SetFileName(bad);
  // The missing directory makes open fail with ENOENT, whose text ends the expected message.
  std::string expected = "Cannot create file \"" + bad + "\". " + strerror(ENOENT);
  try {
    log_.Open();
    FAIL() << "opening succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), expected);
  }
  EXPECT_FALSE(log_.IsOpen());
  // Info tries to open again, raises the same error and leaves the log closed.
  EXPECT_THROW(log_.Info("lost"), Error);
  EXPECT_FALSE(log_.IsOpen());
  // The path can be corrected because the log never opened.
  log_.SetFileName(path_);
  log_.Info("found");
  EXPECT_NE(ReadFile(path_).find("] found\n"), std::string::npos);
}

TEST_F(FileLogTest, DestroyingAnOpenLogClosesTheFile) {
  auto log = std::make_unique<EventLog>();
  log->SetTarget(LogTarget::kFile);
  log->SetFileName(path_);
  log->Info("open");
  // The log's own descriptor is the only one on the path; none remain after destruction.
  EXPECT_EQ(OpenDescriptorsOn(path_), 1);
  log.reset();
  EXPECT_EQ(OpenDescriptorsOn(path_), 0);
}

}  // namespace
}  // namespace tarnby
