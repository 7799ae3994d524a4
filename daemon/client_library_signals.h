// Keeps the database client library's own SIGINT/SIGTERM handling from
// closing the round's server connections: the daemon decides what a signal
// means. Main thread, before a round starts.
#pragma once

namespace tarnby {

// Loads the client library when it is not yet loaded and asks it to refuse
// shutdowns caused by signals. Quiet when the library cannot be loaded (the
// round reports that) or has no shutdown callbacks (older clients, which
// install no such handlers).
void KeepClientConnectionsOnSignals();

}  // namespace tarnby
