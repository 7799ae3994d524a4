// "tarnby --now": one backup round on the calling thread, over the daemon's
// configuration, with every message sent to the system log and to stderr, and on a
// terminal a live progress line of the entry under way.
#pragma once

namespace tarnby {

// 0 when the round reported no failure, 1 when it did, 2 when the
// configuration file is missing or cannot be read.
int RunBackupNow(bool verbose);

}  // namespace tarnby
