#include "daemon/client_library_signals.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backup/client_library.h"

namespace tarnby {
namespace {

// From the client library's interface: fb_shutdown_callback and fb_shutdown,
// the confirmation phase, and the reasons for a shutdown.
using ShutdownCallback = int (*)(int reason, int mask, void* arg);
using RegisterShutdownCallback = IscStatus (*)(IscStatus* status, ShutdownCallback callback,
                                               int mask, void* arg);
using Shutdown = int (*)(unsigned int timeout_ms, int reason);
constexpr int kShutConfirmation = 1;
constexpr int kShutReasonAppStopped = -3;
constexpr int kShutReasonSignal = -5;
// The library's own bound for closing its connections and threads.
constexpr std::chrono::milliseconds kShutdownTimeout{10000};

// The library's handler would otherwise shut every connection down on SIGTERM
// ("connection shutdown"), breaking the entry the round must still finish.
int RefuseSignalShutdown(int reason, int, void*) { return reason == kShutReasonSignal ? 1 : 0; }

bool registered = false;  // main thread only

}  // namespace

void KeepClientConnectionsOnSignals() {
  if (registered) return;
  try {
    CheckClientLibrary();
  } catch (const std::exception&) {
    return;
  }
  // The library is loaded with global symbols, so its name is found here.
  auto register_callback =
      reinterpret_cast<RegisterShutdownCallback>(dlsym(RTLD_DEFAULT, "fb_shutdown_callback"));
  if (register_callback == nullptr) return;
  IscStatus status[kStatusVectorLength] = {};
  if (register_callback(status, RefuseSignalShutdown, kShutConfirmation, nullptr) == 0)
    registered = true;
}

void ShutDownClientLibraryAndExit(int exit_code) {
  const ClientLibrary* library = LoadedClientLibrary();
  if (library == nullptr) std::exit(exit_code);
  // Closes whatever the library still holds open, in order; it serialises
  // with a shutdown its signal thread may have under way.
  if (auto shutdown = reinterpret_cast<Shutdown>(library->OptionalEntryPoint("fb_shutdown")))
    shutdown(static_cast<unsigned int>(kShutdownTimeout.count()), kShutReasonAppStopped);
  // Everything of ours is closed by now (PID file, event log, timer); only
  // the buffered output is left to write.
  fflush(nullptr);
  _exit(exit_code);
}

}  // namespace tarnby
