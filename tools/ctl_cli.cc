/*
 * Implements the tarnbyctl command-line tool: parsing the arguments, checking the command and its
 * operands, then talking to the backup service and printing the result as text or JSON.
 * RunTarnbyctl runs three stages in order: ParseCtlArguments turns the argument list into
 * CtlArguments, CheckCommand validates it into a Plan without touching the network, and Execute
 * opens a ProtocolClient, does the handshake and issues one request through RemoteClient. Errors
 * before the connection give exit status 2 and errors afterwards 1; set and set-defaults read the
 * current record, change only the named fields and write the whole record back.
 */
#include "tools/ctl_cli.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>

#include "common/display_text.h"
#include "common/json_text.h"
#include "tools/remote_client.h"

namespace tarnby {

namespace {

// Printed to out as is for --help or -h, with exit status 0, before any command is checked.
const char kUsage[] =
    "Usage: tarnbyctl [--host HOST] [--port PORT] [--json] [--timeout SECONDS]\n"
    "                 [--show-password] COMMAND [ARGUMENTS]\n"
    "\n"
    "Administers the tarnby backup daemon through the remotetarnby service.\n"
    "\n"
    "Commands:\n"
    "  status                     state of the backup daemon\n"
    "  list                       names of the backup entries\n"
    "  show NAME                  one entry; (default) shows the entry keys of [Defaults]\n"
    "  set NAME KEY=VALUE...      change only the named fields of an entry\n"
    "                             (an entry that does not exist is created)\n"
    "  delete NAME                remove an entry\n"
    "  defaults                   backup and log directory, extension, schedule time\n"
    "  set-defaults KEY=VALUE...  change only the named defaults (a Logdir equal to\n"
    "                             BackupDir moves with a new BackupDir)\n"
    "  history [NAME [COUNT]]     the newest backup attempts in the daemon's catalog:\n"
    "                             COUNT (default 20) of entry NAME, or of every entry\n"
    "  stop | pause | resume | reload\n"
    "                             stop, pause, continue the daemon or make it re-read\n"
    "                             its schedule\n"
    "\n"
    "Entry keys:    ServerName Path BackupFile LogFile UserName Password Options\n"
    "               Compress Skip DaysOfWeek\n"
    "Defaults keys: BackupDir Logdir BackupExtension Time (hh:mm or hh:mm:ss)\n"
    "Keys match without regard to case; KEY= clears a field. Options takes a comma\n"
    "list of IgnoreChecksums IgnoreLimbo MetadataOnly NoGarbageCollection\n"
    "NonTransportable ConvertExtTables; Compress and Skip take yes/no; DaysOfWeek\n"
    "takes 0 (every day), a bit mask up to 255 or day names such as Mon,Fri.\n"
    "\n"
    "Options:\n"
    "  --host HOST        the service's host (default 127.0.0.1)\n"
    "  --port PORT        the service's TCP port (default 3070)\n"
    "  --json             print the result as JSON\n"
    "  --timeout SECONDS  give up on a silent service after SECONDS (default 30)\n"
    "  --show-password    show passwords in clear (show)\n"
    "  -h, --help         print this help\n"
    "\n"
    "Exit status: 0 done, 1 the operation failed or the service cannot be reached,\n"
    "2 the command line is wrong.\n";

// Canonical spellings: ParseSettings stores the matching one in Setting::key, so Apply and Execute
// compare keys with exact case, and this order is the order named in the unknown-key message.
const char* const kEntryKeys[] = {"ServerName", "Path",    "BackupFile", "LogFile", "UserName",
                                  "Password",   "Options", "Compress",   "Skip",    "DaysOfWeek"};
const char* const kDefaultsKeys[] = {"BackupDir", "Logdir", "BackupExtension", "Time"};
// The index of each name fixes where it appears in NormalizeOptions' output, and the loops there
// assume these six.
const char* const kOptionNames[] = {"IgnoreChecksums",     "IgnoreLimbo",      "MetadataOnly",
                                    "NoGarbageCollection", "NonTransportable", "ConvertExtTables"};
// A day's index is its bit in the DaysOfWeek mask: Sun is 1, Mon 2 and Sat 64.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Compares ignoring ASCII case.
bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// True only when the whole text is one decimal int: from_chars accepts a leading '-' but no '+' or
// spaces, so "12a", " 5" and "+5" fail, and a number outside int gives an error code and fails
// too.
bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Strips spaces only, not tabs; text of spaces alone becomes empty.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Always yields at least one item and keeps empty ones: "a,,b" gives "a", "" and "b", and "" gives
// a single "". When no comma is left, comma - start is a huge unsigned count and substr takes the
// rest.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.push_back(Trim(text.substr(start, comma - start)));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// WireValueProblem returns an empty string when the value can be sent; otherwise its text follows
// `what` in the usage error.
void CheckWire(const std::string& what, const std::string& value) {
  std::string problem = WireValueProblem(value);
  if (!problem.empty()) throw UsageError(what + " " + problem);
}

// Blank input clears the options; otherwise each comma item, trimmed and matched without case,
// must name a known option, so an empty item as in "IgnoreLimbo,," fails. Duplicates collapse and
// output follows kOptionNames order: " metadataonly,IgnoreLimbo,ignorelimbo" becomes
// "IgnoreLimbo,MetadataOnly".
std::string NormalizeOptions(const std::string& value) {
  bool chosen[6] = {};
  if (!Trim(value).empty()) {
    for (const std::string& item : SplitCommas(value)) {
      bool known = false;
      for (int i = 0; i < 6; ++i) {
        if (SameText(item, kOptionNames[i])) chosen[i] = known = true;
      }
      if (!known) {
        throw UsageError("unknown backup option \"" + item +
                         "\"; known are IgnoreChecksums, IgnoreLimbo, MetadataOnly, "
                         "NoGarbageCollection, NonTransportable, ConvertExtTables");
      }
    }
  }
  std::string text;
  for (int i = 0; i < 6; ++i) {
    if (!chosen[i]) continue;
    if (!text.empty()) text += ",";
    text += kOptionNames[i];
  }
  return text;
}

// Reduces the accepted words to "1" or "0", the form Apply tests; an empty value matches none of
// them and fails.
std::string NormalizeFlag(const std::string& key, const std::string& value) {
  for (const char* yes : {"1", "yes", "true", "on"}) {
    if (SameText(value, yes)) return "1";
  }
  for (const char* no : {"0", "no", "false", "off"}) {
    if (SameText(value, no)) return "0";
  }
  throw UsageError(key + " takes yes or no (1 or 0), not \"" + value + "\"");
}

// A plain number in 0..255 is kept as its canonical decimal, "034" becoming "34"; otherwise each
// comma item counts by its first three letters without case, so "Mon,friday" gives 2 | 32 = 34. An
// empty value parses as no number and yields one empty item, which fails.
std::string NormalizeDays(const std::string& value) {
  int mask = 0;
  if (ParseInt(value, mask)) {
    if (mask < 0 || mask > 255) throw UsageError("DaysOfWeek must lie between 0 and 255");
    return std::to_string(mask);
  }
  for (const std::string& item : SplitCommas(value)) {
    int day = -1;
    for (int i = 0; i < 7; ++i) {
      if (item.size() >= 3 && strncasecmp(item.c_str(), kDayNames[i], 3) == 0) day = i;
    }
    if (day < 0) {
      throw UsageError(
          "DaysOfWeek takes a number from 0 to 255 or day names such as Mon,Fri, not \"" + value +
          "\"");
    }
    // A day named twice only sets the same bit again.
    mask |= 1 << day;
  }
  return std::to_string(mask);
}

// hh:mm or hh:mm:ss -> hhnnss
std::string NormalizeTime(const std::string& value) {
  // Parts left out stay 0, so "7:05" gives 7, 5, 0 and the result "070500".
  int parts[3] = {0, 0, 0};
  size_t count = 0, start = 0;
  bool ok = true;
  while (ok && count < 3) {
    size_t colon = value.find(':', start);
    std::string part = value.substr(start, colon - start);
    // Each part must be one or two characters; ParseInt also admits "-1", which the range check
    // below rejects.
    ok = part.size() >= 1 && part.size() <= 2 && ParseInt(part, parts[count]);
    ++count;
    if (colon == std::string::npos) break;
    start = colon + 1;
    // A colon after the third part, as in "1:2:3:4", makes the text invalid.
    if (count == 3) ok = false;
  }
  // At least hour and minute are required, so "7" alone fails, as does "24:00".
  ok = ok && count >= 2 && parts[0] >= 0 && parts[1] >= 0 && parts[2] >= 0 && parts[0] <= 23 &&
       parts[1] <= 59 && parts[2] <= 59;
  if (!ok) throw UsageError("Time takes a time of day as hh:mm or hh:mm:ss, not \"" + value + "\"");
  return Format("%02d%02d%02d", parts[0], parts[1], parts[2]);
}

// Matches each KEY=VALUE operand's key without case against the given table and stores the
// canonical spelling, then normalises the value for keys with a fixed form; every other value is
// kept unchanged after CheckWire. A key given twice yields two settings, and Apply leaves the
// later value.
template <size_t N>
std::vector<Setting> ParseSettings(const std::vector<std::string>& operands,
                                   const char* const (&keys)[N]) {
  if (operands.empty()) throw UsageError("nothing to set: give at least one KEY=VALUE");
  std::vector<Setting> settings;
  for (const std::string& operand : operands) {
    // Only the first '=' splits, so "Path=a=b" sets Path to "a=b".
    size_t equals = operand.find('=');
    if (equals == std::string::npos) throw UsageError("\"" + operand + "\" is not KEY=VALUE");
    std::string given = operand.substr(0, equals);
    Setting s;
    for (const char* key : keys) {
      if (SameText(given, key)) s.key = key;
    }
    if (s.key.empty()) {
      std::string known;
      for (const char* key : keys) known += std::string(known.empty() ? "" : ", ") + key;
      throw UsageError("unknown key \"" + given + "\"; known keys are " + known);
    }
    std::string value = operand.substr(equals + 1);
    if (s.key == "Options") {
      // Options is checked in its raw form, before NormalizeOptions reduces it to known names and
      // commas.
      CheckWire("Options", value);
      s.value = NormalizeOptions(value);
    } else if (s.key == "Compress" || s.key == "Skip") {
      s.value = NormalizeFlag(s.key, value);
    } else if (s.key == "DaysOfWeek") {
      s.value = NormalizeDays(value);
    } else if (s.key == "Time") {
      s.value = NormalizeTime(value);
    } else {
      CheckWire("the value of " + s.key, value);
      s.value = value;
    }
    settings.push_back(s);
  }
  return settings;
}

// Values arrive normalised by ParseSettings, so stoi on DaysOfWeek sees a decimal from 0 to 255; a
// key not listed here changes nothing.
void Apply(RemoteEntry& e, const Setting& s) {
  if (s.key == "ServerName") e.server_name = s.value;
  if (s.key == "Path") e.path = s.value;
  if (s.key == "BackupFile") e.backup_file = s.value;
  if (s.key == "LogFile") e.log_file = s.value;
  if (s.key == "UserName") e.user_name = s.value;
  if (s.key == "Password") e.password = s.value;
  if (s.key == "Options") e.options = s.value;
  if (s.key == "Compress") e.compress = s.value == "1";
  if (s.key == "Skip") e.skip = s.value == "1";
  if (s.key == "DaysOfWeek") e.days_of_week = std::stoi(s.value);
}

// Time holds the six digits from NormalizeTime, so "070500" sets hour 7, minute 5 and second 0.
void Apply(RemoteDefaults& d, const Setting& s) {
  if (s.key == "BackupDir") d.backup_dir = s.value;
  if (s.key == "Logdir") d.log_dir = s.value;
  if (s.key == "BackupExtension") d.backup_extension = s.value;
  if (s.key == "Time") {
    d.hour = std::stoi(s.value.substr(0, 2));
    d.minute = std::stoi(s.value.substr(2, 2));
    d.second = std::stoi(s.value.substr(4, 2));
  }
}

// Any case of "(default)" names the entry keys kept in [Defaults].
bool IsDefaultEntry(const std::string& name) { return SameText(name, "(default)"); }

// Runs before any request: rejects an empty name, one WireValueProblem objects to, and the section
// names Defaults and Schedule in any case.
void CheckEntryName(const std::string& name) {
  if (name.empty()) throw UsageError("the entry name is empty");
  CheckWire("the entry name", name);
  if (SameText(name, "Defaults") || SameText(name, "Schedule")) {
    throw UsageError(
        "\"" + name +
        "\" names a section of its own, not an entry; use (default) for the entry keys "
        "of [Defaults], and defaults/set-defaults for the rest");
  }
}

// The service writes and deletes an entry under its exact name but reads it from
// the section with every "\" turned into "_": set would read another section's
// fields and write them over this entry.
void CheckReadableName(const std::string& name) {
  if (name.find('\\') != std::string::npos) {
    throw UsageError(
        "an entry whose name contains \"\\\" is read under another name (\"_\" in its "
        "place) by the service, so it cannot be shown or changed field by field");
  }
}

// Zero and any mask with all seven day bits read as every day; bits above Sat are not listed, so
// 128 alone shows "no day" and 34 shows "Mon,Fri".
std::string DaysText(int mask) {
  if ((mask & 0x7F) == 0x7F || mask == 0) return "every day";
  std::string text;
  for (int i = 0; i < 7; ++i) {
    if (mask & (1 << i)) text += std::string(text.empty() ? "" : ",") + kDayNames[i];
  }
  return text.empty() ? "no day" : text;
}

std::string TimeText(const RemoteDefaults& d) {
  return Format("%02d:%02d:%02d", d.hour, d.minute, d.second);
}

// An empty password stays visible as empty; any other becomes the same eight asterisks, which
// hides its length too.
std::string ShownPassword(const std::string& password, bool show) {
  if (show || password.empty()) return password;
  return "********";
}

void PrintEntry(std::ostream& out, const CtlArguments& a, const std::string& name,
                const RemoteEntry& e) {
  std::string password = ShownPassword(e.password, a.show_password);
  if (a.json) {
    out << JsonObject()
               .Add("Name", name)
               .Add("ServerName", e.server_name)
               .Add("Path", e.path)
               .Add("BackupFile", e.backup_file)
               .Add("LogFile", e.log_file)
               .Add("UserName", e.user_name)
               .Add("Password", password)
               .Add("Options", e.options)
               .Add("Compress", e.compress)
               .Add("Skip", e.skip)
               .Add("DaysOfWeek", e.days_of_week)
               .Text()
        << "\n";
    return;
  }
  // Pads each key to a 12-character column after the colon, so "Entry" gets seven spaces and the
  // 10-letter keys two, and every value starts at the same column.
  auto row = [&](const char* key, const std::string& value) {
    out << key << ":" << std::string(12 - std::char_traits<char>::length(key), ' ')
        << Printable(value) << "\n";
  };
  row("Entry", name);
  row("ServerName", e.server_name);
  row("Path", e.path);
  row("BackupFile", e.backup_file);
  row("LogFile", e.log_file);
  row("UserName", e.user_name);
  row("Password", password);
  row("Options", e.options);
  row("Compress", e.compress ? "yes" : "no");
  row("Skip", e.skip ? "yes" : "no");
  row("DaysOfWeek", Format("%d (%s)", e.days_of_week, DaysText(e.days_of_week).c_str()));
}

// "2026-12-09T02:00:00Z" -> seconds since the epoch; nullopt for anything else.
std::optional<int64_t> UtcSeconds(const std::string& text) {
  // Takes only exactly 20 characters with all seven conversions, the last being 'Z'; timegm then
  // reads the fields as UTC.
  std::tm fields{};
  char zone = 0;
  if (text.size() != 20 ||
      sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &fields.tm_year, &fields.tm_mon,
             &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &zone) != 7 ||
      zone != 'Z')
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0.
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&fields));
}

std::string ShownTime(const std::string& utc) {
  if (!UtcSeconds(utc)) return Printable(utc);
  // A valid stamp is shown as date, a space and time, without its 'T' and 'Z'; anything else is
  // shown as sent, made printable.
  return utc.substr(0, 10) + " " + utc.substr(11, 8);
}

// Hours are not wrapped at a day: 90061 seconds show as 25:01:01. A missing or unreadable time, or
// an end before the start, shows "-".
std::string DurationText(const HistoryRow& row) {
  const std::optional<int64_t> started = UtcSeconds(row.started), ended = UtcSeconds(row.ended);
  if (!started || !ended || *ended < *started) return "-";
  const int64_t seconds = *ended - *started;
  return Format("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

// Empty text and an absent number become JSON null; other text is quoted.
std::string OrNull(const std::string& text) { return text.empty() ? "null" : JsonQuote(text); }
std::string OrNull(std::optional<int64_t> value) { return value ? std::to_string(*value) : "null"; }

void PrintHistory(std::ostream& out, const CtlArguments& a, const std::string& name,
                  const std::vector<HistoryRow>& rows) {
  // In JSON every row keeps all its fields, the empty optional ones as null, inside one object
  // under "history".
  if (a.json) {
    std::string items;
    for (const HistoryRow& r : rows) {
      items += std::string(items.empty() ? "" : ", ") +
               JsonObject()
                   .Add("entry", r.entry)
                   .Add("id", r.id)
                   .Add("started", r.started)
                   .AddRaw("ended", OrNull(r.ended))
                   .Add("result", r.result)
                   .Add("server", r.server)
                   .Add("database", r.database)
                   .Add("backup_file", r.backup_file)
                   .AddRaw("backup_size", OrNull(r.backup_size))
                   .AddRaw("compressed_file", OrNull(r.compressed_file))
                   .AddRaw("compressed_size", OrNull(r.compressed_size))
                   .AddRaw("log_file", OrNull(r.log_file))
                   .Add("verification", r.verification)
                   .AddRaw("verified_at", OrNull(r.verified_at))
                   .AddRaw("deleted_at", OrNull(r.deleted_at))
                   .Add("error", r.error)
                   .Add("verify_message", r.verify_message)
                   .Text();
    }
    out << JsonObject().AddRaw("history", "[" + items + "]").Text() << "\n";
    return;
  }
  if (rows.empty()) {
    // An empty name means the whole catalog was asked for.
    out << (name.empty()
                ? std::string("No backup attempts in the catalog.")
                : "No backup attempts of entry \"" + Printable(name) + "\" in the catalog.")
        << "\n";
    return;
  }
  std::vector<std::vector<std::string>> table = {
      {"ENTRY", "STARTED (UTC)", "RESULT", "DURATION", "SIZE", "VERIFIED", "FILE", "NOTE"}};
  for (const HistoryRow& r : rows) {
    // The note holds the error, else a failed verification's message, then any deletion time,
    // joined with "; ".
    std::string note = r.error;
    if (note.empty() && r.verification == "failed") note = "verification: " + r.verify_message;
    if (!r.deleted_at.empty())
      note += std::string(note.empty() ? "" : "; ") + "deleted " + ShownTime(r.deleted_at);
    // Size and file prefer the compressed backup when there is one.
    const std::optional<int64_t> size = r.compressed_size ? r.compressed_size : r.backup_size;
    table.push_back({Printable(r.entry), ShownTime(r.started), Printable(r.result), DurationText(r),
                     SizeText(size), Printable(r.verification),
                     Printable(r.compressed_file.empty() ? r.backup_file : r.compressed_file),
                     Printable(note)});
  }
  // Each column is as wide as its longest cell, header included, counted in bytes; two spaces
  // separate columns and trailing padding is cut from each line.
  std::vector<size_t> widths(table[0].size(), 0);
  for (const auto& row : table)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : table) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

void PrintDone(std::ostream& out, const CtlArguments& a, const std::string& text) {
  if (a.json) {
    out << JsonObject().Add("result", "OK").Add("message", text).Text() << "\n";
  } else {
    out << text << "\n";
  }
}

// (default) counts as existing without a request; other names need an exact, case-sensitive match
// in the service's list, which costs one extra request.
bool EntryExists(RemoteClient& client, const std::string& name) {
  if (IsDefaultEntry(name)) return true;
  for (const std::string& existing : client.EnumEntries()) {
    if (existing == name) return true;
  }
  return false;
}

void RequireOperands(const CtlArguments& a, size_t count, const char* form) {
  if (a.operands.size() != count) throw UsageError(Format("usage: tarnbyctl %s", form));
}

// Every check of the command line happens here, before any connection.
struct Plan {
  std::vector<Setting> settings;
  int history_count = 0;  // 0: the service's default
  DaemonControl control = DaemonControl::kStop;
};

// Validates the command and operands into a Plan and throws UsageError; nothing here contacts the
// service, so a wrong command line never opens a connection.
Plan CheckCommand(const CtlArguments& a) {
  Plan plan;
  const std::string& c = a.command;
  if (c == "status" || c == "list" || c == "defaults") {
    RequireOperands(a, 0, c.c_str());
  } else if (c == "show" || c == "delete") {
    RequireOperands(a, 1, (c + " NAME").c_str());
    CheckEntryName(a.operands[0]);
    if (c == "show") CheckReadableName(a.operands[0]);
    if (c == "delete" && IsDefaultEntry(a.operands[0])) {
      throw UsageError(
          "delete (default) would erase the whole [Defaults] section with its directories; clear "
          "single keys with set (default) KEY= or set-defaults KEY= instead");
    }
  } else if (c == "set") {
    if (a.operands.empty()) throw UsageError("usage: tarnbyctl set NAME KEY=VALUE...");
    CheckEntryName(a.operands[0]);
    CheckReadableName(a.operands[0]);
    // The settings follow the name; set with a name alone fails in ParseSettings for having
    // nothing to set.
    plan.settings = ParseEntrySettings({a.operands.begin() + 1, a.operands.end()});
  } else if (c == "set-defaults") {
    plan.settings = ParseDefaultsSettings(a.operands);
  } else if (c == "history") {
    if (a.operands.size() > 2) throw UsageError("usage: tarnbyctl history [NAME [COUNT]]");
    // The history name is optional and goes through CheckWire only, not CheckEntryName; without
    // COUNT, history_count stays 0.
    if (!a.operands.empty()) CheckWire("the entry name", a.operands[0]);
    if (!a.operands.empty() && a.operands[0].empty()) throw UsageError("the entry name is empty");
    if (a.operands.size() == 2 && (!ParseInt(a.operands[1], plan.history_count) ||
                                   plan.history_count < 1 || plan.history_count > 1000))
      throw UsageError("COUNT takes a number from 1 to 1000, not \"" + a.operands[1] + "\"");
  } else if (c == "stop" || c == "pause" || c == "resume" || c == "reload") {
    RequireOperands(a, 0, c.c_str());
    plan.control = c == "stop"     ? DaemonControl::kStop
                   : c == "pause"  ? DaemonControl::kPause
                   : c == "resume" ? DaemonControl::kContinue
                                   : DaemonControl::kReload;
  } else {
    throw UsageError("unknown command \"" + c + "\"");
  }
  return plan;
}

void Execute(const CtlArguments& a, const Plan& plan, std::ostream& out, std::ostream& err) {
  // The connection is made and the handshake done before every command; only status uses the
  // handshake's server name.
  ProtocolClient connection(a.host, a.port, std::chrono::seconds(a.timeout_seconds));
  RemoteClient client(connection);
  HandshakeReply hello = client.Handshake();
  const std::string& c = a.command;
  // name is "" for commands without operands, such as history without NAME, which asks for every
  // entry.
  const std::string name = a.operands.empty() ? "" : a.operands[0];

  if (c == "status") {
    std::string status = client.Status();
    if (a.json) {
      out << JsonObject().Add("status", status).Add("servername", hello.server_name).Text() << "\n";
    } else {
      out << "Backup daemon on " << Printable(hello.server_name) << ": " << Printable(status)
          << "\n";
    }
  } else if (c == "list") {
    std::vector<std::string> names = client.EnumEntries();
    if (a.json) {
      out << JsonObject().AddRaw("entries", JsonArray(names)).Text() << "\n";
    } else {
      for (const std::string& entry : names) out << Printable(entry) << "\n";
    }
  } else if (c == "show") {
    // The name is checked against the service's list first, so an unknown name fails as a command
    // error before ReadConfig.
    if (!EntryExists(client, name)) throw CommandFailedError("no entry named \"" + name + "\"");
    PrintEntry(out, a, name, client.ReadConfig(name));
  } else if (c == "set") {
    // set reads the whole entry, changes only the named fields and writes all of it back, so
    // fields not named keep what the service returned.
    RemoteEntry entry = client.ReadConfig(name);
    bool password_given = false;
    for (const Setting& s : plan.settings) {
      Apply(entry, s);
      password_given = password_given || s.key == "Password";
    }
    // Only a note on err; the write still happens afterwards.
    if (!password_given && entry.password.empty() && !IsDefaultEntry(name)) {
      err << "tarnbyctl: note: entry \"" << Printable(name)
          << "\" is written with an empty password; if it took its password from [Defaults], "
             "give it with Password=\n";
    }
    client.WriteConfig(name, entry);
    PrintDone(out, a, "Entry \"" + Printable(name) + "\" saved.");
  } else if (c == "delete") {
    if (!EntryExists(client, name)) throw CommandFailedError("no entry named \"" + name + "\"");
    client.DeleteEntry(name);
    PrintDone(out, a, "Entry \"" + Printable(name) + "\" deleted.");
  } else if (c == "defaults") {
    RemoteDefaults d = client.ReadDefaults();
    if (a.json) {
      out << JsonObject()
                 .Add("BackupDir", d.backup_dir)
                 .Add("Logdir", d.log_dir)
                 .Add("BackupExtension", d.backup_extension)
                 .Add("Time", TimeText(d))
                 .Text()
          << "\n";
    } else {
      out << "BackupDir:       " << Printable(d.backup_dir) << "\n"
          << "Logdir:          " << Printable(d.log_dir) << "\n"
          << "BackupExtension: " << Printable(d.backup_extension) << "\n"
          << "Time:            " << TimeText(d) << "\n";
    }
  } else if (c == "history") {
    PrintHistory(out, a, name, client.History(name, plan.history_count));
  } else if (c == "set-defaults") {
    // before keeps the values read, for comparing Logdir with BackupDir after the settings are
    // applied.
    const RemoteDefaults before = client.ReadDefaults();
    RemoteDefaults d = before;
    bool backup_dir_given = false, logdir_given = false;
    for (const Setting& s : plan.settings) {
      Apply(d, s);
      backup_dir_given = backup_dir_given || s.key == "BackupDir";
      logdir_given = logdir_given || s.key == "Logdir";
    }
    // All four defaults travel, so a Logdir that followed BackupDir (no Logdir in
    // the file reads as BackupDir) would be written as the old directory. Keep
    // them together unless the user named Logdir.
    std::string moved;
    const std::string backup_dir = TravellingBackupDir(d.backup_dir);
    // Example: with BackupDir and Logdir both /a, set-defaults BackupDir=/b moves Logdir to the
    // new directory as TravellingBackupDir gives it; when they differed, or Logdir was given,
    // Logdir stays as set.
    if (backup_dir_given && !logdir_given && before.log_dir == before.backup_dir &&
        backup_dir != before.backup_dir) {
      d.log_dir = backup_dir;
      moved = "Logdir moves with BackupDir to \"" + Printable(backup_dir) +
              "\" (it was the same directory).";
    }
    client.WriteDefaults(d);
    if (moved.empty()) {
      PrintDone(out, a, "Defaults saved.");
    } else if (a.json) {
      PrintDone(out, a, moved + " Defaults saved.");
    } else {
      out << moved << "\n";
      PrintDone(out, a, "Defaults saved.");
    }
  } else {
    // Only the four control commands reach here, as CheckCommand rejects every other command.
    client.Control(plan.control);
    const char* done = c == "stop"     ? "Stop signal sent to the backup daemon."
                       : c == "pause"  ? "Backup daemon paused."
                       : c == "resume" ? "Backup daemon resumed."
                                       : "Backup daemon told to re-read its schedule.";
    PrintDone(out, a, done);
  }
}

// What a closed connection means depends on what was asked.
std::string ClosedMessage(const std::string& command) {
  if (command == "stop" || command == "pause" || command == "resume" || command == "reload") {
    return "the service could not signal the backup daemon (it closed the connection): the "
           "daemon is not running, its PID file is missing or stale, or the service may not "
           "signal it";
  }
  if (command == "history") {
    return "the service closed the connection: its configuration cannot be read, or it is "
           "older and does not know the HISTORY command";
  }
  return "the service closed the connection: the command failed there (for example the "
         "configuration file cannot be read or written)";
}

}  // namespace

std::vector<Setting> ParseEntrySettings(const std::vector<std::string>& operands) {
  return ParseSettings(operands, kEntryKeys);
}

std::vector<Setting> ParseDefaultsSettings(const std::vector<std::string>& operands) {
  return ParseSettings(operands, kDefaultsKeys);
}

// The first positional argument is the command and the rest are operands, with options allowed
// before, between or after them. An empty argument and a lone "-" are positional, as is everything
// after "--".
CtlArguments ParseCtlArguments(const std::vector<std::string>& args) {
  CtlArguments a;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      if (a.command.empty()) {
        a.command = arg;
      } else {
        a.operands.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string option = arg, value;
    bool has_value = false;
    size_t equals = arg.find('=');
    // Only long options take the --name=value form; "-h=1" stays whole and is rejected as unknown.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      option = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    // Without an '=' value the next argument is taken whatever it looks like, so "--host --json"
    // sets the host to "--json".
    auto take_value = [&]() {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    auto take_number = [&](int low, int high) {
      std::string text = take_value();
      int number = 0;
      if (!ParseInt(text, number) || number < low || number > high) {
        throw UsageError(Format("%s takes a number from %d to %d, not \"%s\"", option.c_str(), low,
                                high, text.c_str()));
      }
      return number;
    };
    if (option == "--host") {
      a.host = take_value();
      if (a.host.empty()) throw UsageError("--host needs a host name or address");
    } else if (option == "--port") {
      a.port = take_number(1, 65535);
    } else if (option == "--timeout") {
      a.timeout_seconds = take_number(1, 86400);
    } else if (option == "--json" && !has_value) {
      a.json = true;
    } else if (option == "--show-password" && !has_value) {
      a.show_password = true;
    } else if ((option == "--help" || option == "-h") && !has_value) {
      a.help = true;
    } else {
      throw UsageError("unknown option \"" + arg + "\"");
    }
  }
  // --help makes the command optional, but options after it are still parsed and checked.
  if (!a.help && a.command.empty()) throw UsageError("no command given");
  return a;
}

// Returns 0 on success or help, 2 for any UsageError from parsing or checking, and 1 for errors
// while executing; results go to out and diagnostics to err.
int RunTarnbyctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CtlArguments a;
  Plan plan;
  try {
    a = ParseCtlArguments(args);
    if (a.help) {
      out << kUsage;
      return 0;
    }
    plan = CheckCommand(a);
  } catch (const UsageError& e) {
    err << "tarnbyctl: " << e.what() << "\nTry 'tarnbyctl --help' for more information.\n";
    return 2;
  }
  try {
    Execute(a, plan, out, err);
    return 0;
  } catch (const ConnectionClosedError&) {
    err << "tarnbyctl: " << ClosedMessage(a.command) << "\n";
  } catch (const std::exception& e) {
    // Messages may quote what the service sent.
    err << "tarnbyctl: " << Printable(e.what()) << "\n";
  }
  return 1;
}

}  // namespace tarnby
