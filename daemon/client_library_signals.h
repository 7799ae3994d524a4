// The database client library's own SIGINT/SIGTERM handling and its shut-down
// at exit: the daemon decides what a signal means, and the process leaves only
// once the library is shut down in order. Main thread only.
#pragma once

namespace tarnby {

// Loads the client library when it is not yet loaded and asks it to refuse
// shutdowns caused by signals. Quiet when the library cannot be loaded (the
// round reports that) or has no shutdown callbacks (older clients, which
// install no such handlers).
void KeepClientConnectionsOnSignals();

// Ends the process with exit_code. When a round has loaded the client library,
// the library is shut down first (fb_shutdown, reason "application stopped",
// where it has that call) and the process leaves without running exit-time
// destructors: the library's own signal thread, woken by the SIGTERM that
// stopped us, may still be working inside the library while those destructors
// free the library's state, which crashes the process at exit.
[[noreturn]] void ShutDownClientLibraryAndExit(int exit_code);

}  // namespace tarnby
