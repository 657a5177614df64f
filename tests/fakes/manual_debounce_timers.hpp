// A manual clock for the message debounce: timers fire only when a test advances the clock, on
// the test's own thread, in due order; `now` reads the same clock. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "bots/message_debounce.hpp"

namespace zub::fakes {

class ManualDebounceTimers : public DebounceTimers {
 public:
  std::function<void()> after(std::int64_t, std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    std::uint64_t seq = next_++;
    timers_.push_back(Timer{now_ + delay, seq, std::move(fn)});
    std::weak_ptr<int> alive = alive_;
    return [this, seq, alive] {
      if (alive.expired()) return;
      std::lock_guard lock(mutex_);
      timers_.remove_if([&](const Timer& t) { return t.seq == seq; });
    };
  }

  // Moves the clock forward by `d`, running every timer that falls due on the way (timers
  // started by those runs included).
  void advance(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + d;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->due <= target && (due == timers_.end() || it->due < due->due)) due = it;
      if (due == timers_.end()) break;
      now_ = due->due;
      auto fn = std::move(due->fn);
      timers_.erase(due);
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = target;
  }
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return start_ + now_;
  }

  // Runs what is due now (the quiet-period lookups that a push starts).
  void settle() { advance(std::chrono::milliseconds(0)); }

  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  mutable std::mutex mutex_;
  std::list<Timer> timers_;
  std::chrono::milliseconds now_{0};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t next_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zub::fakes
