#include "daemon/client_library_signals.h"

#include <dlfcn.h>

#include <exception>

#include "backup/ib_client_library.h"

namespace tarnby {
namespace {

// From the client library's interface: fb_shutdown_callback, the
// confirmation phase, and the reason it gives for a signal.
using ShutdownCallback = int (*)(int reason, int mask, void* arg);
using RegisterShutdownCallback = IscStatus (*)(IscStatus* status, ShutdownCallback callback,
                                               int mask, void* arg);
constexpr int kShutConfirmation = 1;
constexpr int kShutReasonSignal = -5;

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

}  // namespace tarnby
