// The multiplexing thread: one background thread that waits for the earliest
// due ticker of its queue and calls its HandleTick. Owned by the dispatcher;
// the Insert/SetInterval/Remove calls come from the threads that own the tickers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "timer/timer_queue.h"

namespace tarnby {

class Ticker;

class MultiplexThread {
 public:
  // Starts the thread, which inherits the caller's signal mask; raises ThreadError
  // when it cannot be started.
  MultiplexThread();
  // Stops the thread and waits until it has returned; prompt in every state.
  ~MultiplexThread() = default;
  MultiplexThread(const MultiplexThread&) = delete;
  MultiplexThread& operator=(const MultiplexThread&) = delete;

  // Queues the ticker, first due one interval from now, and marks it enabled.
  // Returns whether it became the head (the thread is then woken).
  bool Insert(Ticker* ticker, std::chrono::milliseconds interval);
  // Gives the ticker's entry the new interval, next due one new interval from
  // now. A ticker without an entry is ignored.
  void SetInterval(Ticker* ticker, std::chrono::milliseconds interval);
  // Unqueues the ticker and marks it disabled; does not wake the thread.
  void Remove(Ticker* ticker);

  // The error that ended the thread body, if one did; after it no ticker of
  // this thread ticks again.
  std::exception_ptr FatalError();

 private:
  void Run(std::stop_token stop);
  void ProcessDueEntries();
  static bool GuardedTick(TimerEntry* entry);
  static void Release(TimerEntry* entry);

  // Guards everything below; held by the thread for a whole pass, including
  // the HandleTick calls, and given up only while waiting.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool head_changed_ = false;  // a new head waits for a pass
  TimerQueue queue_;
  std::exception_ptr fatal_;
  // Last: asked to stop and joined before the members above go.
  std::jthread thread_;
};

}  // namespace tarnby
