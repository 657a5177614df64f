#include "common/background_start.hpp"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/mutex.hpp"

namespace zub {

namespace background_start_impl {

// One gate for the whole process; each starter also wakes up for its own stop.
Mutex gate_mutex;
std::condition_variable gate_changed;
bool held GUARDED_BY(gate_mutex) = false;

}  // namespace background_start_impl

struct BackgroundStarter::Shared {
  bool cancelled GUARDED_BY(background_start_impl::gate_mutex) = false;
};

void BackgroundStarter::start(std::function<void()> start_threads, std::string what) {
  using namespace background_start_impl;
  shared_ = std::make_shared<Shared>();
  thread_ = std::thread([shared = shared_, start = std::move(start_threads), what = std::move(what)] {
    {
      MutexLock lock(gate_mutex);
      gate_changed.wait(lock.native(), [&]() NO_THREAD_SAFETY_ANALYSIS { return !held || shared->cancelled; });
      if (shared->cancelled) return;
    }
    try {
      start();
    } catch (const std::system_error& e) {
      ZLOG_WARN("zub", "Not all threads of the {} could be started: {}", what, e.what());
    }
  });
}

void BackgroundStarter::stop() {
  using namespace background_start_impl;
  if (!thread_.joinable()) return;
  {
    MutexLock lock(gate_mutex);
    shared_->cancelled = true;
  }
  gate_changed.notify_all();
  thread_.join();
}

void hold_background_starts() {
  MutexLock lock(background_start_impl::gate_mutex);
  background_start_impl::held = true;
}

void release_background_starts() {
  {
    MutexLock lock(background_start_impl::gate_mutex);
    background_start_impl::held = false;
  }
  background_start_impl::gate_changed.notify_all();
}

}  // namespace zub
