#include "common/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <utility>

#include "common/mutex.hpp"

namespace zub {

namespace {

constexpr std::size_t kLargeWork = 1024 * 1024;

// 0: no trim runs; 1: a trim runs; 2: a trim runs and more was released since it began.
std::atomic<int> trim_state{0};

Mutex cache_release_mutex;
std::function<void()> cache_release GUARDED_BY(cache_release_mutex);

void release_caches() {
  std::function<void()> release;
  {
    MutexLock lock(cache_release_mutex);
    release = cache_release;
  }
  if (release) release();
}

}  // namespace

void set_cache_release(std::function<void()> release) {
  MutexLock lock(cache_release_mutex);
  cache_release = std::move(release);
}

void configure_allocator() {
  // Fixed values: glibc would otherwise raise the mapping threshold up to 32 MiB after the first
  // large block is freed, and keep every later large block in the heap.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  // Two arenas for every thread instead of up to eight per core: each arena keeps the free
  // memory its threads left between live blocks, so after many clients and runs come and go a
  // server with one arena per thread stays tens of MB above idle. The per-thread caches take
  // most small allocations without touching an arena, so the threads rarely wait on each other.
  (void)::mallopt(M_ARENA_MAX, 2);
}

void return_free_memory(std::size_t released_bytes) {
  if (released_bytes < kLargeWork) return;
  int state = trim_state.load(std::memory_order_acquire);
  for (;;) {
    if (state == 0) {
      if (trim_state.compare_exchange_weak(state, 1, std::memory_order_acq_rel)) break;
    } else if (state == 2 || trim_state.compare_exchange_weak(state, 2, std::memory_order_acq_rel)) {
      return;  // the running trim goes over the arenas once more
    }
  }
  for (;;) {
    release_caches();
    (void)::malloc_trim(0);
    int expected = 1;
    if (trim_state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    trim_state.store(1, std::memory_order_release);
  }
}

}  // namespace zub
