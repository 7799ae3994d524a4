// Hands calls from worker threads over to the main thread: the worker blocks
// in Call until the main thread has run the call in RunPending. Call from any
// thread but the main one; RunPending on the main one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnby {

class MainThreadQueue {
 public:
  // wake is called after a call was queued; it must end the main thread's sleep.
  explicit MainThreadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Queues call for the main thread and waits until it has run there.
  void Call(std::function<void()> call);

  // Runs every queued call, oldest first, without waiting when there is none.
  // A call that throws releases its worker; the exception passes on to the
  // caller and the remaining calls stay queued.
  void RunPending();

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
