// Stands between the tickers and their multiplexing thread: creates the thread
// on the first registration and forwards registration, interval changes and
// removal to it. The process has one (see threaded_timer.h); tests may make
// their own. Called on the threads that own the tickers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnby {

class TBaseThreadedTicker;
class TEventThread;

class TTimerEventDispenser {
 public:
  // tick_signal is blocked on the calling thread during every call (0: none),
  // so that a tick handled on that thread never finds the queue half-changed,
  // and the multiplexing thread inherits it blocked.
  explicit TTimerEventDispenser(int tick_signal = 0);
  // Stops the thread, promptly in every state.
  ~TTimerEventDispenser();
  TTimerEventDispenser(const TTimerEventDispenser&) = delete;
  TTimerEventDispenser& operator=(const TTimerEventDispenser&) = delete;

  void Register(TBaseThreadedTicker* ticker, uint32_t interval_ms);
  void SetInterval(TBaseThreadedTicker* ticker, uint32_t interval_ms);
  void Unregister(TBaseThreadedTicker* ticker);

  int TickSignal() const { return tick_signal_; }

 private:
  TEventThread* Thread(int line);

  const int tick_signal_;
  std::mutex mutex_;  // guards the creation of thread_
  std::unique_ptr<TEventThread> thread_;
};

}  // namespace tarnby
