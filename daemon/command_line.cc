/*
 * Turns argv[1..] into a CommandLine in two passes. The first pass looks for the manual switch
 * anywhere. The second scans left to right: "-c" and "-p" skip their value, and the valued options
 * consume the next argument. Errors do not stop the scan; usage_error holds the latest message,
 * and unknown arguments are passed over.
 */
#include "daemon/command_line.h"

#include <cstdlib>

namespace tarnby {

namespace {

// The value of a switch that takes one; sets the usage error when it is missing.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& value,
               CommandLine& result) {
  // i is the index of the switch itself; when it is the last argument no value can follow.
  // Returning false lets the caller skip checking an empty value.
  if (i + 1 == args.size()) {
    result.usage_error = "option " + args[i] + " needs a value";
    return false;
  }
  // The pre-increment moves the loop past the value, so it is never read as a switch.
  value = args[++i];
  return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  // A separate pass, so "-m" given as the value of "-c" still sets manual even though the scan
  // below skips it.
  for (const std::string& arg : args)
    if (arg == "-manual" || arg == "-m") result.manual = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-c" || arg == "-p") {
      // When the switch is last, ++i passes the end and the loop stops. Otherwise the file name is
      // skipped here, since ConfigStartup reads it.
      if (i + 1 == args.size()) result.usage_error = "option " + arg + " needs a file name";
      ++i;
    } else if (arg == "-h" || arg == "--help") {
      result.help = true;
    } else if (arg == "--now") {
      result.now = true;
    } else if (arg == "-v") {
      result.verbose = true;
    } else if (arg == "--status") {
      result.status = true;
    } else if (arg == "--json") {
      result.json = true;
    } else if (arg == "--check") {
      result.check = true;
    } else if (arg == "--replace") {
      result.replace = true;
    } else if (arg == "--entry") {
      // The result is ignored: a missing value leaves entry as it was, with the usage error set.
      TakeValue(args, i, result.entry, result);
    } else if (arg == "--restore") {
      TakeValue(args, i, result.restore, result);
    } else if (arg == "--to") {
      TakeValue(args, i, result.restore_to, result);
    } else if (arg == "--max-age") {
      std::string hours;
      // Without this, the empty hours would be checked below, and the "--max-age needs a number of
      // hours" message would replace the "needs a value" one.
      if (!TakeValue(args, i, hours, result)) continue;
      char* end = nullptr;
      // The check that end reaches the terminator rejects "12h"; the range 1..100000 rejects "0"
      // and "-5". As with any strtol call, leading blanks and a '+' are accepted, so "+26" gives
      // 26.
      const long value = std::strtol(hours.c_str(), &end, 10);
      if (hours.empty() || *end != '\0' || value <= 0 || value > 100000)
        result.usage_error = "option --max-age needs a number of hours";
      else
        result.max_age_hours = static_cast<int>(value);
    }
  }
  return result;
}

std::string UsageText() {
  return "Usage: tarnby [-c FILE] [-p FILE] [-v] [--now]\n"
         "       tarnby [-c FILE] --status [--json]\n"
         "       tarnby [-c FILE] --check [--max-age HOURS] [--entry NAME]\n"
         "       tarnby [-c FILE] --restore BACKUP --to [HOST:]DATABASE [--entry NAME] [--replace]\n"
         "Makes the daily backups of Firebird databases that the configuration file lists.\n"
         "Runs in the foreground until SIGTERM or SIGINT; SIGHUP re-reads the schedule.\n"
         "\n"
         "  -c FILE      configuration file (/etc/tarnby.cfg for root, else ~/.tarnby.cfg)\n"
         "  -p FILE      PID file (/var/run/tarnby.pid for root, else ~/.tarnby.pid)\n"
         "  -v           also log the informational messages of each backup round\n"
         "  --now        run one backup round at once in the foreground and exit; messages\n"
         "               also go to standard error; no PID file is written. Exit code 0 when\n"
         "               every due entry was backed up, 1 when any failed, 2 on a usage or\n"
         "               configuration error\n"
         "  --status     show each entry's last attempt, last good backup, verification and\n"
         "               next run from the backup catalog and exit; --json for scripts\n"
         "  --check      one status line for monitoring plugins: exit code 0 OK, 1 WARNING,\n"
         "               2 CRITICAL (a due entry without a good backup younger than\n"
         "               --max-age HOURS, default 26, or a failed verification), 3 UNKNOWN;\n"
         "               --entry NAME checks one entry\n"
         "  --restore BACKUP --to [HOST:]DATABASE\n"
         "               stream a backup file of this machine (plain, .gz or .zst) through the\n"
         "               server's service manager into a new database and exit; --replace\n"
         "               overwrites an existing database, --entry NAME logs in as that entry\n"
         "               (else [Defaults], else ISC_USER/ISC_PASSWORD). Exit code 0 when\n"
         "               restored, 1 when it failed, 2 on a usage error\n"
         "  -m, -manual  refused: this version has no GUI (exit code 1)\n"
         "  -h, --help   show this text\n";
}

}  // namespace tarnby
