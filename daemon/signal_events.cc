#include "daemon/signal_events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/error.h"

namespace tarnby::signal_events {
namespace {

// A multi-producer, single-consumer ring. A producer reserves a slot by
// advancing write_index, then fills it; the consumer takes filled slots in
// order and stops at a reserved one that is not filled yet (its producer
// writes a wake-up byte after filling it, so it is taken at the next wake-up).
constexpr unsigned kSlots = 256;
std::atomic<int> slots[kSlots];  // 0 = empty
std::atomic<unsigned> write_index{0};
std::atomic<unsigned> read_index{0};
// Records that found the ring full: one bit per kind, taken after the ring.
std::atomic<unsigned> overflow{0};
unsigned overflow_taken = 0;  // consumer only

std::atomic<int> wake_write_fd{-1};
int wake_read_fd = -1;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

constexpr int kKinds[] = {SIGHUP, SIGTERM, SIGCONT, SIGINT, kTimerTick};

unsigned KindBit(int code) {
  for (unsigned i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == code) return 1u << i;
  return 0;
}

void OnControlSignal(int signo) { Record(signo); }

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGINT);
  return set;
}

void CreatePipe() {
  if (wake_read_fd >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) RaiseLastOSError();
  wake_read_fd = fds[0];
  wake_write_fd.store(fds[1]);
}

}  // namespace

void BlockControlSignals() {
  sigset_t set = ControlSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ControlSignalsBlocked::ControlSignalsBlocked() {
  sigset_t set = ControlSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ControlSignalsBlocked::~ControlSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void InstallControlHandlers() {
  CreatePipe();
  struct sigaction action = {};
  action.sa_handler = OnControlSignal;
  sigemptyset(&action.sa_mask);
  // The handler only records, and poll() is never restarted, so the loop
  // still wakes. SA_RESTART keeps a signal from failing the main thread's
  // other blocking calls with EINTR: a configuration read cut short that way
  // would look like a shorter file.
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGHUP, SIGCONT, SIGTERM, SIGINT})
    if (sigaction(signo, &action, nullptr) != 0) RaiseLastOSError();
  sigset_t set = ControlSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Record(int code) {
  const int saved_errno = errno;
  unsigned w = write_index.load();
  bool reserved = false;
  while (!reserved) {
    if (w - read_index.load() >= kSlots) break;
    reserved = write_index.compare_exchange_weak(w, w + 1);
  }
  if (reserved)
    slots[w % kSlots].store(code);
  else
    overflow.fetch_or(KindBit(code));
  errno = saved_errno;
  Wake();
}

void Wake() {
  const int saved_errno = errno;
  const int fd = wake_write_fd.load();
  if (fd >= 0 && write(fd, "", 1) < 0) {
    // A full pipe already holds a pending wake-up, so nothing is lost.
  }
  errno = saved_errno;
}

void Wait(int timeout_ms) {
  if (wake_read_fd < 0) CreatePipe();
  pollfd fd = {wake_read_fd, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return;  // time-out or EINTR: the caller looks anyway
  char buffer[64];
  while (read(wake_read_fd, buffer, sizeof buffer) > 0) {
  }
}

bool Next(int& code) {
  const unsigned r = read_index.load();
  const int value = slots[r % kSlots].exchange(0);
  if (value != 0) {
    read_index.store(r + 1);
    code = value;
    return true;
  }
  overflow_taken |= overflow.exchange(0);
  for (unsigned i = 0; i < std::size(kKinds); ++i) {
    if (overflow_taken & (1u << i)) {
      overflow_taken &= ~(1u << i);
      code = kKinds[i];
      return true;
    }
  }
  return false;
}

}  // namespace tarnby::signal_events
