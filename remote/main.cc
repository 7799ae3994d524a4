// remotetarnby: the remote configuration service's entry. Start-up and shut-down
// only; the work is in TRemoteService and the command module it owns.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "config/locations.h"
#include "remote/remote_service.h"

namespace {

// "remotetarnby: EControlC: Control-C hit": the error's class without its namespace.
std::string DescribeError(const std::exception& e) {
  std::string kind = typeid(e).name();
  int status = 0;
  if (char* demangled = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
    kind = demangled;
    free(demangled);
  }
  if (size_t colon = kind.rfind("::"); colon != std::string::npos) kind.erase(0, colon + 2);
  return "remotetarnby: " + kind + ": " + e.what();
}

}  // namespace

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
    failure = DescribeError(e);
  } catch (...) {
    failure = "remotetarnby: unknown error";
  }
  service.reset();  // server deactivated, connections closed, modules released
  fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}
