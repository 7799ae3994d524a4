/*
 * Turns each remote administration command into one '*'-separated line, sends it through the
 * borrowed ProtocolClient and checks the reply lines into typed results or exceptions. Values are
 * screened by WireValueProblem and whole lines by CheckLine before anything is sent. A refused
 * value therefore never reaches the service. A single "CANCEL" line becomes CommandFailedError, as
 * does "ERROR" plus a reason for WRITEDEFAULTS and HISTORY; any other unexpected shape becomes
 * ProtocolError through RaiseUnexpected. ReadConfig and WriteConfig go through RequestAtLevel2,
 * which repeats the handshake right before the command; the other commands call Request directly.
 */
#include "tools/remote_client.h"

#include <charconv>

namespace tarnby {

namespace {

// Accepts only a non-empty text that from_chars consumes completely: "12" gives 12, while "12a"
// and " 12" are refused. A leading '-' is accepted, so callers check the range themselves.
bool ParseDecimal(const std::string& text, int& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// An empty value would leave two '*' side by side; it travels as one blank, which the service
// trims back to empty.
std::string Field(const std::string& value) { return value.empty() ? " " : value; }

bool ParseFlag(const std::string& text) {
  if (text == "0") return false;
  if (text == "1") return true;
  throw ProtocolError("the service sent \"" + text + "\" where 0 or 1 belongs");
}

// Zero-pads to two digits: hour 7, minute 5, second 0 become "070500" in WriteDefaultsLine.
std::string Two(int value) { return Format("%02d", value); }

// Quotes only the first reply line in the message, or says "nothing" when the reply is empty.
[[noreturn]] void RaiseUnexpected(const char* command, const std::vector<std::string>& reply) {
  std::string first = reply.empty() ? "nothing" : "\"" + reply.front() + "\"";
  throw ProtocolError(Format("unexpected reply to %s: %s", command, first.c_str()));
}

// Success is exactly one "OK" line. One "CANCEL" line raises the caller's failure text. Anything
// else, including extra lines after OK, is a protocol error.
void ExpectOk(const char* command, const std::vector<std::string>& reply, const char* failure) {
  if (reply.size() == 1 && reply[0] == "OK") return;
  if (reply.size() == 1 && reply[0] == "CANCEL") throw CommandFailedError(failure);
  RaiseUnexpected(command, reply);
}

// Gives the command word that Control sends for each enumerator; the final return is reached only
// by a value outside the four.
const char* ControlWord(DaemonControl command) {
  switch (command) {
    case DaemonControl::kStop:
      return "STOPBACKUPSERVICE";
    case DaemonControl::kPause:
      return "PAUSEBACKUPSERVICE";
    case DaemonControl::kContinue:
      return "CONTINUEBACKUPSERVICE";
    case DaemonControl::kReload:
      return "RELOADBACKUPSERVICE";
  }
  return "";
}

// The same rule as ParseDecimal, widened to 64 bits for row ids and file sizes.
bool ParseInteger(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The service writes "%", "*" and control characters of a row's fields as %XX.
std::string DecodeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The test i + 2 < size makes sure both digits exist, so a trailing "%" or "%4" is refused.
    // For example, "a%2Ab" decodes to "a*b".
    const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) throw ProtocolError("the service sent a broken HISTORY field");
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits just used, so "%2541" decodes to "%41" and is not decoded a second
    // time.
    i += 2;
  }
  return out;
}

// An empty text means the size is not known yet and gives nullopt; a non-numeric or negative text
// is a protocol error.
std::optional<int64_t> OptionalSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  if (!ParseInteger(text, value) || value < 0)
    throw ProtocolError("the service sent \"" + text + "\" where a size belongs");
  return value;
}

}  // namespace

// Splits at every '*' and keeps empty fields, so "a**b" gives three fields. When find returns
// npos, substr runs to the end, which pushes the last piece. Each field is decoded after the
// split, so a "%2A" inside a field stays one '*' within that field.
HistoryRow ParseHistoryRow(const std::string& line) {
  constexpr size_t kFields = 17;
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t star = line.find('*', start);
    fields.push_back(DecodeField(line.substr(start, star - start)));
    if (star == std::string::npos) break;
    start = star + 1;
  }
  HistoryRow row;
  // Exactly 17 fields are required, and field 1 must be the numeric id; the other fields are taken
  // by position.
  if (fields.size() != kFields || !ParseInteger(fields[1], row.id))
    throw ProtocolError("unexpected HISTORY row: \"" + line + "\"");
  row.entry = fields[0];
  row.started = fields[2];
  row.ended = fields[3];
  row.result = fields[4];
  row.server = fields[5];
  row.database = fields[6];
  row.backup_file = fields[7];
  row.backup_size = OptionalSize(fields[8]);
  row.compressed_file = fields[9];
  row.compressed_size = OptionalSize(fields[10]);
  row.log_file = fields[11];
  row.verification = fields[12];
  row.verified_at = fields[13];
  row.deleted_at = fields[14];
  row.error = fields[15];
  row.verify_message = fields[16];
  return row;
}

// Checks characters in order and reports the first problem found. Reading them as unsigned char
// keeps bytes of 128 and above out of the control test. Blanks inside a value pass; only a leading
// or trailing one is refused.
std::string WireValueProblem(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '*') return "contains \"*\", which separates fields in the protocol";
    if (c < 32 || c == 127) return "contains a control character";
  }
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    return "begins or ends with a blank, which the service would drop";
  }
  return "";
}

// The name, the seven text fields, skip and compress as 0 or 1, then the day mask in decimal. An
// entry "main" with all texts empty, skip false, compress true and mask 34 gives
// "WRITECONFIG*main* * * * * * * *0*1*34".
std::string WriteConfigLine(const std::string& name, const RemoteEntry& e) {
  std::string line = "WRITECONFIG*" + name;
  for (const std::string* text :
       {&e.server_name, &e.path, &e.backup_file, &e.user_name, &e.password, &e.log_file, &e.options}) {
    line += "*" + Field(*text);
  }
  line += e.skip ? "*1" : "*0";
  line += e.compress ? "*1" : "*0";
  line += "*" + std::to_string(e.days_of_week);
  return line;
}

std::string TravellingBackupDir(const std::string& backup_dir) {
  // The service trims the parameter text before splitting it, so a blank first
  // field vanishes and every later field shifts. An empty BackupDir therefore
  // travels as the directory the daemon uses when the key is absent.
  return backup_dir.empty() ? "/tmp/" : backup_dir;
}

std::string WriteDefaultsLine(const RemoteDefaults& d) {
  return "WRITEDEFAULTS*" + Field(TravellingBackupDir(d.backup_dir)) + "*" + Field(d.log_dir) +
         "*" + Field(d.backup_extension) + "*" + Two(d.hour) + Two(d.minute) + Two(d.second);
}

// The limit applies to the whole line without its CR; a line can exceed it even when each value
// passes WireValueProblem.
void RemoteClient::CheckLine(const std::string& line) {
  if (line.size() > kMaxLineBytes) {
    throw ValueRefusedError(
        Format("the command would be %zu bytes long; the service takes at most %zu", line.size(),
               kMaxLineBytes));
  }
}

// The first reply line must be the decimal level; any level at or above kProtocolLevel is
// accepted. Every "servername=" line is scanned and the last one wins; without one, server_name
// stays empty.
HandshakeReply RemoteClient::Handshake() {
  std::vector<std::string> reply = connection_.Request("HANDSHAKE*2");
  HandshakeReply result;
  if (reply.empty() || !ParseDecimal(reply[0], result.level)) RaiseUnexpected("HANDSHAKE", reply);
  if (result.level < kProtocolLevel) {
    throw ProtocolError(Format("the service speaks protocol level %d; level %d is needed",
                               result.level, kProtocolLevel));
  }
  const std::string prefix = "servername=";
  for (const std::string& line : reply) {
    if (line.compare(0, prefix.size(), prefix) == 0) result.server_name = line.substr(prefix.size());
  }
  return result;
}

// CheckLine runs first, so an overlong command sends not even the handshake. Both lines go out
// before either reply is read, so the level is set immediately before the command. The handshake's
// reply is read and dropped, and only the command's reply is returned.
std::vector<std::string> RemoteClient::RequestAtLevel2(const std::string& line) {
  CheckLine(line);
  connection_.Send("HANDSHAKE*2");
  connection_.Send(line);
  connection_.ReadReply();  // already checked by Handshake() on this connection
  return connection_.ReadReply();
}

// Any single non-empty line is taken as the status; its words are not checked here.
std::string RemoteClient::Status() {
  std::vector<std::string> reply = connection_.Request("GETBACKUPSERVICESTATUS");
  if (reply.size() != 1 || reply[0].empty()) RaiseUnexpected("GETBACKUPSERVICESTATUS", reply);
  return reply[0];
}

// The first line is a count that must equal the number of names after it, so a short or padded
// list is a protocol error. The names are returned in the service's order.
std::vector<std::string> RemoteClient::EnumEntries() {
  std::vector<std::string> reply = connection_.Request("ENUMENTRIES");
  if (reply.size() == 1 && reply[0] == "CANCEL") {
    throw CommandFailedError("the service could not list the entries");
  }
  int count = -1;
  if (reply.empty() || !ParseDecimal(reply[0], count) || count < 0 ||
      static_cast<size_t>(count) != reply.size() - 1) {
    RaiseUnexpected("ENUMENTRIES", reply);
  }
  return {reply.begin() + 1, reply.end()};
}

RemoteEntry RemoteClient::ReadConfig(const std::string& name) {
  std::vector<std::string> reply = RequestAtLevel2("READCONFIG*" + name);
  if (reply.size() == 1 && reply[0] == "CANCEL") {
    throw CommandFailedError("the service could not read entry \"" + name + "\"");
  }
  // Nine lines means the shared level changed between the handshake and the read, so this case is
  // reported as worth retrying rather than as a protocol error.
  if (reply.size() == 9) {
    throw CommandFailedError(
        "another client lowered the service's protocol level while reading; try again");
  }
  if (reply.size() != 10) RaiseUnexpected("READCONFIG", reply);
  RemoteEntry e;
  e.server_name = reply[0];
  e.path = reply[1];
  e.backup_file = reply[2];
  e.user_name = reply[3];
  e.password = reply[4];
  e.log_file = reply[5];
  e.options = reply[6];
  // A flag must be exactly "0" or "1"; anything else throws ProtocolError quoting the text.
  e.skip = ParseFlag(reply[7]);
  e.compress = ParseFlag(reply[8]);
  // The day mask must lie in 0..255; only the offending line is quoted in the error.
  if (!ParseDecimal(reply[9], e.days_of_week) || e.days_of_week < 0 || e.days_of_week > 255) {
    RaiseUnexpected("READCONFIG", {reply[9]});
  }
  return e;
}

void RemoteClient::WriteConfig(const std::string& name, const RemoteEntry& e) {
  // Every text field is screened before anything is sent, so one bad value writes nothing. The key
  // name appears in the error; the entry name itself is not screened here.
  const std::pair<const char*, const std::string*> fields[] = {
      {"ServerName", &e.server_name}, {"Path", &e.path},       {"BackupFile", &e.backup_file},
      {"UserName", &e.user_name},     {"Password", &e.password}, {"LogFile", &e.log_file},
      {"Options", &e.options}};
  for (const auto& [key, value] : fields) {
    std::string problem = WireValueProblem(*value);
    if (!problem.empty()) {
      throw ValueRefusedError(
          Format("%s of entry \"%s\" %s; nothing was written", key, name.c_str(), problem.c_str()));
    }
  }
  std::vector<std::string> reply = RequestAtLevel2(WriteConfigLine(name, e));
  ExpectOk("WRITECONFIG", reply, "the service could not write the entry");
}

void RemoteClient::DeleteEntry(const std::string& name) {
  std::vector<std::string> reply = connection_.Request("DELETEENTRY*" + name);
  ExpectOk("DELETEENTRY", reply, "the service could not delete the entry");
}

RemoteDefaults RemoteClient::ReadDefaults() {
  std::vector<std::string> reply = connection_.Request("READDEFAULTS");
  if (reply.size() == 1 && reply[0] == "CANCEL") {
    throw CommandFailedError("the service could not read the defaults");
  }
  if (reply.size() != 4) RaiseUnexpected("READDEFAULTS", reply);
  RemoteDefaults d;
  d.backup_dir = reply[0];
  d.log_dir = reply[1];
  d.backup_extension = reply[2];
  // The time is six digits "hhmmss", so "023000" gives 2, 30 and 0. Ranges are not checked on
  // reading, only in WriteDefaults.
  const std::string& time = reply[3];
  if (time.size() != 6 || !ParseDecimal(time.substr(0, 2), d.hour) ||
      !ParseDecimal(time.substr(2, 2), d.minute) || !ParseDecimal(time.substr(4, 2), d.second)) {
    RaiseUnexpected("READDEFAULTS", {time});
  }
  return d;
}

void RemoteClient::WriteDefaults(const RemoteDefaults& d) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"BackupDir", &d.backup_dir}, {"Logdir", &d.log_dir}, {"BackupExtension", &d.backup_extension}};
  for (const auto& [key, value] : fields) {
    std::string problem = WireValueProblem(*value);
    if (!problem.empty()) {
      throw ValueRefusedError(Format("%s %s; nothing was written", key, problem.c_str()));
    }
  }
  // Checked before sending because Two would write 100 as "100" and break the six-digit time
  // field.
  if (d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 59) {
    throw ValueRefusedError(
        Format("%d:%d:%d is no time of day; nothing was written", d.hour, d.minute, d.second));
  }
  std::string line = WriteDefaultsLine(d);
  CheckLine(line);
  std::vector<std::string> reply = connection_.Request(line);
  // "ERROR" plus a reason is tested first, because ExpectOk would report it only as an unexpected
  // reply.
  if (reply.size() == 2 && reply[0] == "ERROR") {
    throw CommandFailedError("the service refused the defaults: " + reply[1]);
  }
  ExpectOk("WRITEDEFAULTS", reply, "the service could not write the defaults");
}

// The limit goes out only together with a name: ("", 5) sends "HISTORY", ("main", 5) sends
// "HISTORY*main*5", and a limit of 0 or less is left off.
std::vector<HistoryRow> RemoteClient::History(const std::string& name, int limit) {
  std::string line = "HISTORY";
  if (!name.empty()) line += "*" + name;
  if (!name.empty() && limit > 0) line += "*" + std::to_string(limit);
  CheckLine(line);
  std::vector<std::string> reply = connection_.Request(line);
  if (reply.size() == 2 && reply[0] == "ERROR") {
    throw CommandFailedError("the service cannot read its backup catalog: " + reply[1]);
  }
  int count = -1;
  if (reply.empty() || !ParseDecimal(reply[0], count) || count < 0 ||
      static_cast<size_t>(count) != reply.size() - 1) {
    RaiseUnexpected("HISTORY", reply);
  }
  std::vector<HistoryRow> rows;
  // One malformed row makes the whole call throw; no partial list is returned.
  for (size_t i = 1; i < reply.size(); ++i) rows.push_back(ParseHistoryRow(reply[i]));
  return rows;
}

// A successful control word produces no reply, so the next reply read is the status. If the
// service closed the connection instead, Status throws.
void RemoteClient::Control(DaemonControl command) {
  connection_.Send(ControlWord(command));
  Status();
}

}  // namespace tarnby
