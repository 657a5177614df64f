/*
 * Runs thread creation on a separate starter thread that first waits at a process-wide gate. The
 * gate is a time point under one mutex: the hold and release functions move it, and each starter
 * compares it with the clock. stop() cancels a starter still waiting, or waits for one already
 * past the gate.
 */
#include "common/background_start.hpp"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/mutex.hpp"
#include "common/thread_name.hpp"

namespace zub {

namespace background_start_impl {

using Clock = std::chrono::steady_clock;

// One gate for the whole process, open when `opens_at` has passed; each starter also wakes up
// for its own stop.
Mutex gate_mutex;
std::condition_variable gate_changed;
// The minimum means open and the maximum means held with no end.
Clock::time_point opens_at GUARDED_BY(gate_mutex) = Clock::time_point::min();

}  // namespace background_start_impl

struct BackgroundStarter::Shared {
  bool cancelled GUARDED_BY(background_start_impl::gate_mutex) = false;
};

void BackgroundStarter::start(std::function<void()> start_threads, std::string what) {
  using namespace background_start_impl;
  shared_ = std::make_shared<Shared>();
  thread_ = std::thread([shared = shared_, start = std::move(start_threads), what = std::move(what)] {
    name_this_thread("zub-starter");
    {
      // This scope ends before start() runs; otherwise creating threads would block the other
      // starters, stop() and the gate functions.
      MutexLock lock(gate_mutex);
      for (;;) {
        // Tested before the time, so a stop wins even when the gate is open.
        if (shared->cancelled) return;
        if (Clock::now() >= opens_at) break;
        if (opens_at == Clock::time_point::max()) {
          gate_changed.wait(lock.native());
        } else {
          gate_changed.wait_until(lock.native(), opens_at);
        }
      }
    }
    try {
      start();
    } catch (const std::system_error& e) {
      ZLOG_WARN("zub", "Not all threads of the {} could be started: {}", what, e.what());
    }
  });
}

void BackgroundStarter::start_pools(std::vector<Pool> pools, std::string what) {
  for (const Pool& pool : pools) pool.start_one();
  start(
      [pools = std::move(pools)] {
        for (const Pool& pool : pools) {
          // Starts at 1 because the caller's thread has already started the first: a count of 4
          // leaves three.
          for (std::size_t i = 1; i < pool.count; ++i) pool.start_one();
        }
      },
      std::move(what));
}

void BackgroundStarter::stop() {
  using namespace background_start_impl;
  // Covers a starter never started, whose `shared_` is null, and one already joined.
  if (!thread_.joinable()) return;
  {
    MutexLock lock(gate_mutex);
    shared_->cancelled = true;
  }
  // All starters wait on this one condition, so notify_one could wake the wrong one.
  gate_changed.notify_all();
  thread_.join();
}

void hold_background_starts() {
  MutexLock lock(background_start_impl::gate_mutex);
  // Needs no notify: a waiting starter reads the new time when it wakes.
  background_start_impl::opens_at = background_start_impl::Clock::time_point::max();
}

void release_background_starts(std::chrono::milliseconds delay) {
  {
    MutexLock lock(background_start_impl::gate_mutex);
    background_start_impl::opens_at = background_start_impl::Clock::now() + delay;
  }
  background_start_impl::gate_changed.notify_all();
}

}  // namespace zub
