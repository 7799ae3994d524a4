// remotetarnby: the remote configuration service's entry. Start-up and shut-down
// only; the work is in TRemoteService and the command module it owns.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/locations.h"
#include "remote/remote_service.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the main thread's wait takes them.
  tarnby::BlockStopSignals();
  tarnby::ConfigStartup(argc, argv);
  const uint16_t port_override = tarnby::ScanPortOverride(argc, argv);

  std::string failure;
  std::unique_ptr<tarnby::TRemoteService> service;
  try {
    service = std::make_unique<tarnby::TRemoteService>(port_override);
    service->Run();  // ends only through an error, a stop signal included
  } catch (const std::exception& e) {
    failure = "remotetarnby: " + tarnby::ErrorKindName(e) + ": " + e.what();
  } catch (...) {
    failure = "remotetarnby: unknown error";
  }
  service.reset();  // server deactivated, connections closed, modules released
  fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}
