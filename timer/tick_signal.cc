/*
 * Picks, installs, blocks and sends the real-time signal that carries timer ticks.
 * AllocateTickSignal first asks the C library's own real-time signal allocator, found by symbol
 * lookup at run time, and otherwise scans for a signal nobody has claimed. InstallTickHandler
 * attaches the handler, QueueTick sends one tick with a pointer payload to a single thread, and
 * TickSignalBlocker masks the signal on the calling thread for a scope.
 */
#include "timer/tick_signal.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/error.h"

namespace tarnby {

namespace {

using RtsigAllocator = int (*)(int high);

RtsigAllocator FindAllocator() {
  const char* name = "__libc_allocate_rtsig";
  // The versioned lookup comes first; a null result falls through to the unversioned one, and a
  // null from both makes the caller scan instead.
  void* symbol = dlvsym(RTLD_DEFAULT, name, "GLIBC_2.1");
  // x86_64 has only ever had the GLIBC_2.2.5 version of it.
  if (symbol == nullptr) symbol = dlsym(RTLD_DEFAULT, name);
  return reinterpret_cast<RtsigAllocator>(symbol);
}

}  // namespace

int AllocateTickSignal() {
  // The argument 1 asks the allocator for a signal from the high end of the range.
  if (RtsigAllocator allocate = FindAllocator()) return allocate(1);
  return FindFreeRealtimeSignal();
}

int FindFreeRealtimeSignal() {
  // Scans downwards so the highest unclaimed signal wins; a signal whose disposition cannot be
  // read is skipped, and -1 means every one was taken.
  for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) return sig;
  }
  return -1;
}

void InstallTickHandler(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  int result = sigemptyset(&action.sa_mask);
  if (result == 0) result = sigaddset(&action.sa_mask, sig);
  if (result != 0) RaiseThreadError(result);
  action.sa_sigaction = handler;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  result = sigaction(sig, &action, nullptr);
  if (result != 0) RaiseThreadError(result);
}

int QueueTick(pid_t pid, pid_t tid, int sig, void* value) {
  siginfo_t info;
  // Filled as sigqueue would fill it, naming this process and user as sender, so the handler sees
  // SI_QUEUE and finds value in si_value.sival_ptr.
  memset(&info, 0, sizeof info);
  info.si_signo = sig;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = value;
  return static_cast<int>(syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, &info));
}

TickSignalBlocker::TickSignalBlocker(int sig) {
  // A non-positive signal leaves active_ false, so the destructor restores nothing.
  if (sig <= 0) return;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, sig);
  int result = pthread_sigmask(SIG_BLOCK, &block, &previous_);
  if (result != 0) RaiseThreadError(result);
  // Set only after the mask call succeeded; if it throws, the constructor never completes and no
  // destructor runs.
  active_ = true;
}

TickSignalBlocker::~TickSignalBlocker() {
  if (active_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tarnby
