// tarnby: the backup daemon's entry. Start-up and shut-down only; the work is
// in Daemon and RunBackupNow (--now).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/locations.h"
#include "daemon/client_library_signals.h"
#include "daemon/command_line.h"
#include "daemon/daemon.h"
#include "daemon/restore_command.h"
#include "daemon/run_now.h"
#include "daemon/signal_events.h"
#include "daemon/status_command.h"

namespace {

int RunDaemon(bool verbose) {
  // Held back until the handlers exist, so a SIGTERM during start-up still
  // ends the daemon in order; the timer's thread, started meanwhile, keeps
  // them blocked for good.
  tarnby::signal_events::BlockControlSignals();
  std::string failure;
  std::unique_ptr<tarnby::Daemon> daemon;
  try {
    daemon = std::make_unique<tarnby::Daemon>(tarnby::DaemonOptions{verbose});
    daemon->Run();
  } catch (const std::exception& e) {
    failure = "tarnby: " + tarnby::ErrorKindName(e) + ": " + e.what();
  } catch (...) {
    failure = "tarnby: unknown error";
  }
  daemon.reset();  // removes the PID file, also after an error
  if (failure.empty()) return 0;
  fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tarnby::ConfigStartup(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tarnby::CommandLine command_line = tarnby::ParseCommandLine(args);

  if (command_line.manual) {
    fputs("This version of tarnby does not have GUI capabilities.\n", stdout);
    return 1;
  }
  if (command_line.help) {
    fputs(tarnby::UsageText().c_str(), stdout);
    return 0;
  }
  if (command_line.status || command_line.check) return tarnby::RunStatusMode(command_line);
  if (tarnby::IsRestoreCommand(args))
    tarnby::ShutDownClientLibraryAndExit(tarnby::RunRestoreCommand(command_line));
  if (command_line.now) {
    if (!command_line.usage_error.empty()) {
      fprintf(stderr, "tarnby: %s\n%s", command_line.usage_error.c_str(),
              tarnby::UsageText().c_str());
      return 2;
    }
    tarnby::ShutDownClientLibraryAndExit(tarnby::RunBackupNow(command_line.verbose));
  }
  tarnby::ShutDownClientLibraryAndExit(RunDaemon(command_line.verbose));
}
