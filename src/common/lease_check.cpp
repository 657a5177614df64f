/*
 * Counts the leases each thread holds and reports a thread that takes another while holding one,
 * gives one back for a different thread, or suspends while holding any. `before_take` runs ahead
 * of the take, and the id from `taken` must be kept and passed to `returned`. Counts and handler
 * share one registry and one lock, and `report` aborts when no handler is set.
 */
#include "common/lease_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/mutex.hpp"

namespace zub::lease_check {

namespace lease_check_impl {

// The leases each thread holds. A map under a lock rather than a thread-local count, so a lease
// given back on another thread is still taken off its owner's count.
struct Registry {
  Mutex mutex;
  std::unordered_map<std::thread::id, std::size_t> held GUARDED_BY(mutex);
  Handler handler GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: leases may be given back at exit
  return *r;
}

void report(const std::string& text) {
  // Copied so that it runs unlocked: a handler may call back into `held_here` or
  // `set_violation_handler`, which take the same mutex.
  Handler handler;
  {
    auto& r = registry();
    MutexLock lock(r.mutex);
    handler = r.handler;
  }
  if (handler) {
    handler(text);
    return;
  }
  std::fprintf(stderr, "lease check failed: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lease_check_impl

void before_take(std::string_view kind) {
  if constexpr (kEnabled) {
    if (const std::size_t n = held_here(); n > 0) {
      lease_check_impl::report(
          fmt::format("a {} taken while this thread already holds {} (a bounded pool can run dry with every holder "
                      "waiting for a second one)",
                      kind, n));
    }
  }
}

std::thread::id taken() {
  const auto self = std::this_thread::get_id();
  if constexpr (kEnabled) {
    auto& r = lease_check_impl::registry();
    MutexLock lock(r.mutex);
    // A thread not yet in the map starts at 0, so its first lease makes 1.
    ++r.held[self];
  }
  return self;
}

void returned(std::thread::id owner, std::string_view kind) {
  if constexpr (kEnabled) {
    {
      auto& r = lease_check_impl::registry();
      MutexLock lock(r.mutex);
      auto it = r.held.find(owner);
      // Two leases drop to 1 and stay; 1 drops to 0 and the entry goes. An owner without an entry
      // is skipped, so no count wraps below zero.
      if (it != r.held.end() && --it->second == 0) r.held.erase(it);
    }
    // Checked after the inner block has released the lock, because `report` locks it again.
    if (owner != std::this_thread::get_id()) {
      lease_check_impl::report(
          fmt::format("a {} given back on another thread than the one that took it (held across a suspension?)", kind));
    }
  }
}

std::size_t held_here() {
  if constexpr (!kEnabled) return 0;
  auto& r = lease_check_impl::registry();
  MutexLock lock(r.mutex);
  auto it = r.held.find(std::this_thread::get_id());
  return it == r.held.end() ? 0 : it->second;
}

void before_suspend(std::string_view where) {
  if constexpr (kEnabled) {
    if (const std::size_t n = held_here(); n > 0) {
      lease_check_impl::report(fmt::format("{} lease(s) held across a suspension at {}", n, where));
    }
  }
}

Handler set_violation_handler(Handler handler) {
  auto& r = lease_check_impl::registry();
  MutexLock lock(r.mutex);
  // Hands back the previous handler so it can be restored; an empty one brings back the abort.
  return std::exchange(r.handler, std::move(handler));
}

}  // namespace zub::lease_check
