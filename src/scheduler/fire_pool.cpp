/*
 * Workers share one queue under mutex_: post appends and wakes one of them, and work takes from
 * the front and runs the function with the mutex released.
 */
#include "scheduler/fire_pool.hpp"

#include <utility>

#include "common/thread_name.hpp"
#include "common/work_lane.hpp"

namespace zub {

FirePool::FirePool(std::size_t threads) {
  // With no worker, posted functions would stay queued forever.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FirePool::~FirePool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void FirePool::post(std::function<void()> fn) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void FirePool::work() {
  name_this_thread("zub-fire");
  ScopedWorkLane lane(WorkLane::background);
  MutexLock lock(mutex_);
  for (;;) {
    wake_.wait(lock.native(), [&]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    // Destroys the function and its captures before the mutex is retaken; a captured destructor
    // that posts would otherwise deadlock.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace zub
