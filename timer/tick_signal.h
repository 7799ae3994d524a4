// The real-time signal that carries timer ticks to the thread that created
// the timer: finding a free one, installing its handler, blocking it on the
// calling thread and queueing a tick. The process keeps one such signal.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tarnby {

// The highest free real-time signal, from the C library's allocator when it
// has one, else from FindFreeRealtimeSignal; -1 when none is free.
int AllocateTickSignal();

// The highest signal between SIGRTMIN and SIGRTMAX whose disposition is still
// the default; -1 when there is none. Reserves nothing.
int FindFreeRealtimeSignal();

// Installs handler for sig with SA_RESTART | SA_SIGINFO, sig blocked while it
// runs. Raises ThreadError when that fails.
void InstallTickHandler(int sig, void (*handler)(int, siginfo_t*, void*));

// Queues sig with value to thread tid of process pid (a thread-directed
// sigqueue). Returns 0, or -1 with errno set.
int QueueTick(pid_t pid, pid_t tid, int sig, void* value);

// Blocks sig on the calling thread for its lifetime; sig 0 blocks nothing.
// Pending ticks are delivered as soon as the previous mask is restored.
class TickSignalBlocker {
 public:
  explicit TickSignalBlocker(int sig);
  ~TickSignalBlocker();
  TickSignalBlocker(const TickSignalBlocker&) = delete;
  TickSignalBlocker& operator=(const TickSignalBlocker&) = delete;

 private:
  bool active_ = false;
  sigset_t previous_;
};

}  // namespace tarnby
