// Stands between the tickers and their multiplexing thread: creates the thread
// on the first registration and forwards registration, interval changes and
// removal to it. The process has one (see threaded_timer.h); tests may make
// their own. Called on the threads that own the tickers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace tarnby {

class MultiplexThread;
class Ticker;

class TimerDispatcher {
 public:
  // tick_signal is blocked on the calling thread during every call (0: none),
  // so that a tick handled on that thread never finds the queue half-changed,
  // and the multiplexing thread inherits it blocked.
  explicit TimerDispatcher(int tick_signal = 0);
  // Stops the thread, promptly in every state.
  ~TimerDispatcher();
  TimerDispatcher(const TimerDispatcher&) = delete;
  TimerDispatcher& operator=(const TimerDispatcher&) = delete;

  void Register(Ticker* ticker, std::chrono::milliseconds interval);
  void SetInterval(Ticker* ticker, std::chrono::milliseconds interval);
  void Unregister(Ticker* ticker);

  int TickSignal() const { return tick_signal_; }

 private:
  // The thread; the assertion names `line` when there is none yet.
  MultiplexThread& Thread(int line);

  const int tick_signal_;
  std::mutex mutex_;  // guards the creation of thread_
  std::unique_ptr<MultiplexThread> thread_;
};

}  // namespace tarnby
