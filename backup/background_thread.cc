#include "backup/background_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnby {

void BecomeBackgroundThread(const char* name) {
  // PRIO_PROCESS with a thread id addresses that one thread on Linux.
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (current != -1 || errno == 0)
    setpriority(PRIO_PROCESS, self,
                current + kBackgroundNiceIncrement > 19 ? 19 : current + kBackgroundNiceIncrement);
  // Named last: a thread that bears the name has its priority already.
  pthread_setname_np(pthread_self(), name);
}

}  // namespace tarnby
