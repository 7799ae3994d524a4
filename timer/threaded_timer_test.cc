#include "timer/threaded_timer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>

#include "testsupport/child_process.h"
#include "timer/tick_signal.h"
#include "timer/timer_dispatcher.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using testing::WaitUntil;

// Ticks and waits measured against each other: a tick never comes before its
// due time, so lower bounds are exact up to this much clock rounding.
constexpr Millis kSlack = 20ms;
// Upper bound for anything that should happen soon, generous for a loaded
// machine and the sanitizers.
constexpr Millis kSoon = 10s;

struct Tick {
  int id;
  Clock::time_point at;
};

// Tick handlers run inside a signal handler: they only write a record to
// this pipe; the test thread reads them back.
class TickPipe {
 public:
  TickPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~TickPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  TickPipe(const TickPipe&) = delete;
  TickPipe& operator=(const TickPipe&) = delete;

  void Note(int id, Clock::time_point at) const {
    Tick tick{id, at};
    ssize_t ignored = write(fds_[1], &tick, sizeof tick);  // atomic: below PIPE_BUF
    (void)ignored;
  }
  ThreadedTimer::Handler Noter(int id) const {
    return [this, id](ThreadedTimer&) { Note(id, Clock::now()); };
  }

  // The next tick, or none when nothing came within timeout.
  std::optional<Tick> Wait(Millis timeout) const {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      pollfd pfd{fds_[0], POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(std::max<Millis::rep>(left.count(), 0)));
      if (ready > 0) {
        Tick tick;
        if (read(fds_[0], &tick, sizeof tick) == sizeof tick) return tick;
        return std::nullopt;
      }
      if (ready == 0) return std::nullopt;
      if (errno != EINTR) return std::nullopt;  // a tick cut the wait short: look again
    }
  }

  Tick Expect(Millis timeout = kSoon) const {
    std::optional<Tick> tick = Wait(timeout);
    if (!tick) throw std::runtime_error("no tick came");
    return *tick;
  }

 private:
  int fds_[2];
};

Millis Since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Millis>(to - from);
}

std::string AssertionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const AssertionError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(ThreadedTimer, NewTimerTicksEverySecondUntilDisabled) {
  TickPipe pipe;
  Clock::time_point created = Clock::now();
  ThreadedTimer timer;
  timer.SetTickHandler(pipe.Noter(1));
  ThreadedTimer silent;
  silent.Disable();
  silent.SetTickHandler(pipe.Noter(2));
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000ms);

  Tick first = pipe.Expect();
  Tick second = pipe.Expect();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 1);
  EXPECT_GE(Since(created, first.at), 1000ms - kSlack);
  EXPECT_GE(Since(created, second.at), 2000ms - kSlack);

  timer.Disable();
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(pipe.Wait(1300ms)) << "ticked after being disabled";
}

TEST(ThreadedTimer, TimersOf300And500MsTickInDueOrder) {
  TickPipe pipe;
  ThreadedTimer fast, slow;
  Clock::time_point start = Clock::now();
  fast.SetTickHandler(pipe.Noter(3));
  slow.SetTickHandler(pipe.Noter(5));
  fast.SetInterval(300ms);
  slow.SetInterval(500ms);

  // 300, 500, 600, 900, 1000, 1200 ms; both are stopped before they meet at 1500.
  const int expected[] = {3, 5, 3, 3, 5, 3};
  int count[6] = {};
  for (int id : expected) {
    Tick tick = pipe.Expect();
    EXPECT_EQ(tick.id, id);
    int n = ++count[tick.id];
    EXPECT_GE(Since(start, tick.at), Millis(tick.id * 100 * n) - kSlack);
  }
  fast.Disable();
  slow.Disable();
}

TEST(ThreadedTimer, SameIntervalKeepsTheCountdownANewOneRestartsIt) {
  TickPipe pipe;
  ThreadedTimer timer;
  timer.SetTickHandler(pipe.Noter(1));
  timer.SetInterval(1500ms);
  Clock::time_point armed = Clock::now();

  EXPECT_FALSE(pipe.Wait(300ms));
  Clock::time_point rewritten = Clock::now();
  timer.SetInterval(1500ms);
  Tick tick = pipe.Expect();
  EXPECT_GE(Since(armed, tick.at), 1500ms - kSlack);
  EXPECT_LT(Since(rewritten, tick.at), 1500ms) << "writing the same interval restarted it";

  // Unchanged the next tick would come 1500 ms after this one; the new value
  // counts from the moment it is written.
  EXPECT_FALSE(pipe.Wait(300ms));
  Clock::time_point changed = Clock::now();
  timer.SetInterval(2000ms);
  Tick next = pipe.Expect();
  EXPECT_GE(Since(changed, next.at), 2000ms - kSlack);
  timer.Disable();
}

TEST(ThreadedTimer, IntervalOfDisabledTimerTakesEffectWhenEnabled) {
  TickPipe pipe;
  ThreadedTimer timer;
  timer.SetTickHandler(pipe.Noter(1));
  timer.Disable();
  timer.SetInterval(100ms);
  EXPECT_EQ(timer.Interval(), 100ms);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(pipe.Wait(600ms)) << "writing the interval started a disabled timer";

  Clock::time_point enabled = Clock::now();
  timer.Enable();
  timer.Enable();  // registers once
  Tick tick = pipe.Expect();
  EXPECT_GE(Since(enabled, tick.at), 100ms - kSlack);
  timer.Disable();
  while (pipe.Wait(50ms)) {
  }  // a tick already queued
  EXPECT_FALSE(pipe.Wait(500ms)) << "a second registration kept ticking";
}

TEST(ThreadedTimer, HandlerThatDisablesItsTimerStopsIt) {
  TickPipe pipe;
  ThreadedTimer timer;
  timer.SetInterval(100ms);
  timer.SetTickHandler([&pipe](ThreadedTimer& sender) {
    sender.Disable();
    pipe.Note(1, Clock::now());
  });
  pipe.Expect();
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(pipe.Wait(600ms));
}

TEST(ThreadedTimer, HandlerThatReenablesWithNewIntervalTicksOneNewIntervalLater) {
  TickPipe pipe;
  std::atomic<int> ticks{0};
  ThreadedTimer timer;
  timer.SetInterval(100ms);
  timer.SetTickHandler([&](ThreadedTimer& sender) {
    Clock::time_point now = Clock::now();
    sender.Disable();
    if (++ticks == 1) {
      sender.SetInterval(700ms);
      sender.Enable();
    }
    pipe.Note(ticks, now);
  });
  Tick first = pipe.Expect();
  Tick second = pipe.Expect();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 2);
  EXPECT_GE(Since(first.at, second.at), 700ms - kSlack);
  EXPECT_FALSE(timer.Enabled());
}

// Counts its ticks on the multiplexing thread and fails each of them.
class FailingTicker : public Ticker {
 public:
  enum Mode { kThrows, kDeclines };
  explicit FailingTicker(Mode mode) : mode_(mode) {
    SetInterval(100ms);
    Enable();
  }
  ~FailingTicker() override { Disable(); }
  bool HandleTick() override {
    ++calls;
    if (mode_ == kThrows) throw std::runtime_error("tick failed");
    return false;
  }
  std::atomic<int> calls{0};

 private:
  Mode mode_;
};

TEST(ThreadedTimer, FailingTickDisablesOnlyItsTicker) {
  for (FailingTicker::Mode mode : {FailingTicker::kThrows, FailingTicker::kDeclines}) {
    SCOPED_TRACE(mode == FailingTicker::kThrows ? "throws" : "declines");
    TickPipe pipe;
    ThreadedTimer timer;
    timer.SetTickHandler(pipe.Noter(1));
    timer.SetInterval(100ms);
    FailingTicker ticker(mode);

    ASSERT_TRUE(WaitUntil([&] { return !ticker.Enabled(); }, kSoon));
    EXPECT_EQ(ticker.calls, 1);
    for (int i = 0; i < 3; ++i) pipe.Expect();
    EXPECT_TRUE(timer.Enabled());

    // It can be enabled again, and disabling it afterwards finds no entry to
    // remove without complaint.
    ticker.Enable();
    ASSERT_TRUE(WaitUntil([&] { return !ticker.Enabled(); }, kSoon));
    EXPECT_EQ(ticker.calls, 2);
    ticker.Disable();
    timer.Disable();
  }
}

TEST(ThreadedTimer, ZeroIntervalIsRefused) {
  TickPipe pipe;
  ThreadedTimer timer;
  timer.SetTickHandler(pipe.Noter(1));
  timer.SetInterval(100ms);
  EXPECT_EQ(AssertionText([&] { timer.SetInterval(0ms); }),
            "Assertion failure (ThreadedTimer, line 754)");
  EXPECT_EQ(timer.Interval(), 100ms);
  EXPECT_TRUE(timer.Enabled());
  pipe.Expect();  // still ticking with its old interval

  timer.Disable();
  timer.SetInterval(0ms);  // only stored while disabled
  EXPECT_EQ(AssertionText([&] { timer.Enable(); }), "Assertion failure (ThreadedTimer, line 688)");
  EXPECT_FALSE(timer.Enabled());
  timer.Disable();
}

// A ticker of a test's own dispatcher that only counts its ticks.
class CountingTicker : public Ticker {
 public:
  CountingTicker(TimerDispatcher& dispatcher, Millis interval) : Ticker(dispatcher) {
    SetInterval(interval);
  }
  ~CountingTicker() override { Disable(); }
  bool HandleTick() override {
    ++calls;
    return true;
  }
  std::atomic<int> calls{0};
};

TEST(MultiplexThread, WakesWhenTheHeadMovesEarlier) {
  TimerDispatcher dispatcher;
  CountingTicker far(dispatcher, 60000ms), farther(dispatcher, 50000ms), near(dispatcher, 100ms);
  far.Enable();
  farther.Enable();
  // The thread now waits for `farther`; only waking it lets these tick soon.
  far.SetInterval(100ms);
  EXPECT_TRUE(WaitUntil([&] { return far.calls > 0; }, kSoon));
  near.Enable();
  EXPECT_TRUE(WaitUntil([&] { return near.calls > 0; }, kSoon));
  EXPECT_EQ(farther.calls, 0);

  // With its queue empty the thread waits without a deadline; a new ticker
  // wakes it.
  far.Disable();
  farther.Disable();
  near.Disable();
  std::this_thread::sleep_for(200ms);
  int before = near.calls;
  near.Enable();
  EXPECT_TRUE(WaitUntil([&] { return near.calls > before; }, kSoon));
}

TEST(MultiplexThread, StoppingIsPrompt) {
  for (bool waits_with_deadline : {true, false}) {
    SCOPED_TRACE(waits_with_deadline ? "timed wait" : "wait without deadline");
    auto dispatcher = std::make_unique<TimerDispatcher>();
    {
      CountingTicker ticker(*dispatcher, waits_with_deadline ? 60000ms : 20ms);
      ticker.Enable();
      if (!waits_with_deadline) {
        ASSERT_TRUE(WaitUntil([&] { return ticker.calls >= 2; }, kSoon));
      }
    }
    // Unregistering does not wake the thread: it still waits for the old
    // deadline or, once that has passed, for nothing.
    if (!waits_with_deadline) std::this_thread::sleep_for(100ms);
    Clock::time_point start = Clock::now();
    dispatcher.reset();
    EXPECT_LT(Since(start, Clock::now()), kSoon);
  }
}

TEST(MultiplexThread, MisuseRaisesTheAssertions) {
  TimerDispatcher dispatcher, other;
  CountingTicker ticker(dispatcher, 60000ms);
  struct Case {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { dispatcher.Register(nullptr, 10ms); },
       "No timer available for registering (ThreadedTimer, line 450)"},
      {[&] { dispatcher.SetInterval(nullptr, 10ms); },
       "No timer available for setting the interval (ThreadedTimer, line 464)"},
      {[&] { dispatcher.SetInterval(&ticker, 10ms); },
       "No multiplexing thread (ThreadedTimer, line 465)"},
      {[&] { dispatcher.Unregister(nullptr); },
       "No timer available for unregistering (ThreadedTimer, line 472)"},
      {[&] { dispatcher.Unregister(&ticker); }, "No multiplexing thread (ThreadedTimer, line 473)"},
      {[&] { dispatcher.Register(&ticker, 0ms); }, "Assertion failure (ThreadedTimer, line 688)"},
      {[&] { dispatcher.Register(&ticker, -5ms); }, "Assertion failure (ThreadedTimer, line 688)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssertionText(c.action), c.message);

  // An enabled ticker that the thread asked does not have.
  CountingTicker stranger(other, 60000ms);
  stranger.Enable();
  ticker.Enable();
  EXPECT_EQ(AssertionText([&] { other.Unregister(&ticker); }),
            "Could not find timer for removal from queue (ThreadedTimer, line 588)");
}

TEST(ThreadedTimer, DestroyingIsPrompt) {
  auto timer = std::make_unique<ThreadedTimer>();
  timer->SetInterval(60000ms);
  Clock::time_point start = Clock::now();
  timer.reset();
  EXPECT_LT(Since(start, Clock::now()), kSoon);
}

TEST(ThreadedTimer, TickInterruptsALongSleepOfTheCreatingThread) {
  std::atomic<int> ticks{0};
  ThreadedTimer timer;
  timer.SetInterval(200ms);
  timer.SetTickHandler([&ticks](ThreadedTimer& sender) {
    ++ticks;
    sender.Disable();
  });
  Clock::time_point start = Clock::now();
  timespec thirty_seconds{30, 0};
  int result = nanosleep(&thirty_seconds, nullptr);
  int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_LT(Since(start, Clock::now()), 25s);
  EXPECT_EQ(ticks, 1);
}

TEST(ThreadedTimer, StraySignalOfTheSameNumberIsIgnored) {
  TickPipe pipe;
  ThreadedTimer timer;
  timer.SetTickHandler(pipe.Noter(1));
  timer.SetInterval(100ms);
  int sig = TickSignal();
  // Neither carries a timer: a plain kill, and a queued signal without a value.
  ASSERT_EQ(kill(getpid(), sig), 0);
  ASSERT_EQ(sigqueue(getpid(), sig, sigval{}), 0);
  pipe.Expect();
  timer.Disable();
}

TEST(ThreadedTimer, DestroyingWithTicksOnTheirWayAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadedTimer timer;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, TickSignal());
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        timer.SetInterval(20ms);
        WaitUntil([&] { return timer.PendingTicks() > 0; }, kSoon);
      },
      "Assertion failure \\(ThreadedTimer, line 383\\)");
}

TEST(TickSignal, TimersUseAHandledRealtimeSignal) {
  ThreadedTimer timer;
  timer.Disable();
  int sig = TickSignal();
  // The C library's allocator may have moved SIGRTMIN past the signal it
  // handed out, so only the kernel's real-time range is checked.
  EXPECT_GE(sig, 32);
  EXPECT_LT(sig, _NSIG);
  struct sigaction action;
  ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
  EXPECT_TRUE(action.sa_flags & SA_SIGINFO);
  EXPECT_TRUE(action.sa_flags & SA_RESTART);
}

TEST(TickSignal, FallbackTakesTheHighestSignalStillAtItsDefault) {
  int highest = FindFreeRealtimeSignal();
  ASSERT_GE(highest, SIGRTMIN);
  ASSERT_LE(highest, SIGRTMAX);

  struct sigaction ignore {}, saved[_NSIG];
  ignore.sa_handler = SIG_IGN;
  bool changed[_NSIG] = {};
  ASSERT_EQ(sigaction(highest, &ignore, &saved[highest]), 0);
  changed[highest] = true;
  int next = FindFreeRealtimeSignal();
  EXPECT_LT(next, highest);

  // None left at its default: none free.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    if (changed[sig] || (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    ASSERT_EQ(sigaction(sig, &ignore, &saved[sig]), 0);
    changed[sig] = true;
  }
  EXPECT_EQ(FindFreeRealtimeSignal(), -1);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (changed[sig]) sigaction(sig, &saved[sig], nullptr);
  }
  EXPECT_EQ(FindFreeRealtimeSignal(), highest);
}

}  // namespace
}  // namespace tarnby
