// The helper threads that compress backups: named, so that `top -H` and tests can tell
// them apart, and at a lower scheduling priority, so that a long compression yields the
// processors to the database server and everything else. Each thread calls it for itself.
#pragma once

namespace tarnby {

// How much nicer than its creator a helper thread becomes (capped at 19, the weakest).
// Nice 10 gives a thread roughly a tenth of the share of a nice-0 thread competing for
// the same core, yet it still runs on a busy machine; SCHED_IDLE would stall the
// compression for as long as anything else wants the processor, leaving the
// uncompressed backup on disk for hours.
inline constexpr int kBackgroundNiceIncrement = 10;

// Thread names (at most 15 characters), inherited by threads the named thread starts.
inline constexpr const char* kDeflateThreadName = "tarnby-deflate";
inline constexpr const char* kZstdThreadName = "tarnby-zstd";

// Names the calling thread and lowers its priority (Linux keeps a nice value per
// thread). A thread cannot raise its priority again without privileges, so only threads
// of our own that end with their work call this. Failures are ignored: name and
// priority are courtesies.
void BecomeBackgroundThread(const char* name);

}  // namespace tarnby
