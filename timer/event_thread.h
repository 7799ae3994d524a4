// The multiplexing thread: one background thread that waits for the earliest
// due ticker of its queue and calls its HandleTick. Owned by the dispenser;
// the Insert/Set/Remove calls come from the threads that own the tickers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "timer/timer_queue.h"

namespace tarnby {

class TBaseThreadedTicker;

class TEventThread {
 public:
  // Created idle; the thread runs only after Start.
  TEventThread() = default;
  // Stops the thread and waits until it has returned; prompt in every state.
  ~TEventThread();
  TEventThread(const TEventThread&) = delete;
  TEventThread& operator=(const TEventThread&) = delete;

  void Start();
  bool Started() const { return thread_.joinable(); }

  // Queues the ticker, first due one interval from now, and marks it enabled.
  // Returns whether it became the head (the thread is then woken).
  bool InsertTimer(TBaseThreadedTicker* ticker, uint32_t interval_ms);
  // Gives the ticker's entry the new interval, next due one new interval from
  // now. A ticker without an entry is ignored.
  void SetTimerInterval(TBaseThreadedTicker* ticker, uint32_t interval_ms);
  // Unqueues the ticker and marks it disabled; does not wake the thread.
  void RemoveTimer(TBaseThreadedTicker* ticker);

  // The error that ended the thread body, if one did; after it no ticker of
  // this thread ticks again.
  std::exception_ptr FatalError();

 private:
  void Execute();
  void ProcessDueEntries();
  static bool GuardedTick(TTimerEvent* event);
  static void Release(TTimerEvent* event);

  // Guards everything below; held by the thread for a whole pass, including
  // the HandleTick calls, and given up only while waiting.
  std::mutex lock_;
  std::condition_variable condition_;
  TTimerQueue queue_;
  bool terminated_ = false;
  std::exception_ptr fatal_;
  std::thread thread_;
};

}  // namespace tarnby
