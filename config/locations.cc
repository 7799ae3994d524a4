/*
 * Resolves the configuration and PID file paths: a -c or -p option recorded by ConfigStartup wins,
 * otherwise root gets a fixed system path and any other user a dot file in the home directory.
 * ConfigStartup must run first for the options to apply.
 */
#include "config/locations.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>

#include "config/password_scrambler.h"

namespace tarnby {
namespace {

// Written only by ConfigStartup, before the program starts any thread.
std::string config_override;
std::string pid_override;

std::string Resolve(const std::string& override_path, const char* root_path,
                    const char* user_name) {
  if (!override_path.empty()) return override_path;
  // The real uid decides, so a set-uid helper still uses its caller's files.
  if (getuid() == 0) return root_path;
  return GetHomeDir() + user_name;
}

}  // namespace

void ConfigStartup(int argc, char** argv) {
  SeedPasswordFiller(static_cast<uint64_t>(time(nullptr)));

  config_override.clear();
  pid_override.clear();
  const int n = argc - 1;
  int i = 0;
  while (i < n) {
    // argv[0] is skipped; a later -c or -p replaces an earlier one.
    ++i;
    const std::string arg = argv[i];
    std::string* target = nullptr;
    if (arg == "-c")
      target = &config_override;
    else if (arg == "-p")
      target = &pid_override;
    if (target == nullptr) continue;
    if (i < n) {
      ++i;
      *target = argv[i];
    } else {
      // An option given last with no argument clears the override, so the default path applies.
      target->clear();
    }
  }
}

std::string GetConfigFileName() {
  return Resolve(config_override, "/etc/tarnby.cfg", ".tarnby.cfg");
}

std::string GetPIDFileName() {
  return Resolve(pid_override, "/var/run/tarnby.pid", ".tarnby.pid");
}

std::string GetHomeDir() {
  const char* home = getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  // With HOME unset or empty the result is "/", so the dot file lands at the root.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string GetDefaultBackupDir() { return "/tmp/"; }

}  // namespace tarnby
