// remotetarnby: the remote configuration service's entry. Start-up and shut-down
// only; the work is in RemoteService and the command set it owns.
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

  // Every way out is reported, a stop signal included, and ends with exit code 1.
  std::string last_words;
  std::unique_ptr<tarnby::RemoteService> service;
  try {
    service = std::make_unique<tarnby::RemoteService>(port_override);
    last_words = tarnby::StopSignalReport(service->Run());
  } catch (const std::exception& e) {
    last_words = tarnby::ErrorKindName(e) + ": " + e.what();
  } catch (...) {
    last_words = "unknown error";
  }
  service.reset();  // server stopped, connections closed, command set and log released
  fprintf(stderr, "remotetarnby: %s\n", last_words.c_str());
  return 1;
}
