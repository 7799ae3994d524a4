#include "daemon/main_thread_queue.h"

namespace tarnby {

void MainThreadQueue::Call(std::function<void()> call) {
  Pending pending{std::move(call)};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&pending);
  lock.unlock();
  wake_();
  lock.lock();
  finished_.wait(lock, [&] { return pending.done; });
}

void MainThreadQueue::RunPending() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty()) return;
    Pending* pending = queue_.front();
    queue_.pop_front();
    lock.unlock();
    // Once done is set the worker may return and free *pending, so the flag
    // is the last thing touched.
    auto release = [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      pending->done = true;
      finished_.notify_all();
    };
    try {
      pending->call();
    } catch (...) {
      release();
      throw;
    }
    release();
  }
}

}  // namespace tarnby
