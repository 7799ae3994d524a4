// Hands calls from worker threads over to the main thread: the worker blocks
// in Synchronize until the main thread has run the call in ExecutePending.
// Synchronize from any thread but the main one; ExecutePending on the main one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnby {

class TMainThreadCalls {
 public:
  // wake is called after a call was queued; it must end the main thread's sleep.
  explicit TMainThreadCalls(std::function<void()> wake) : wake_(std::move(wake)) {}
  TMainThreadCalls(const TMainThreadCalls&) = delete;
  TMainThreadCalls& operator=(const TMainThreadCalls&) = delete;

  void Synchronize(std::function<void()> call);

  // Runs every queued call, oldest first, without waiting when there is none.
  // A call that throws releases its worker; the exception passes on to the
  // caller and the remaining calls stay queued.
  void ExecutePending();

 private:
  struct Pending {
    std::function<void()> call;
    bool done = false;
  };

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
};

}  // namespace tarnby
