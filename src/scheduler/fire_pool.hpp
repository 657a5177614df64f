// The threads that start scheduled runs: a few threads of their own taking fires in the order
// they came due, as background work (common/work_lane.hpp), so that the starts neither wait
// behind the runtime's other blocking work (a run's log and end writes) nor hold it up.
// Thread-safe; dropping the pool drops the fires not yet taken and joins its threads (so it is
// never dropped by one of its own fires).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.hpp"

namespace zub {

class FirePool {
 public:
  // Threads that start fires at once.
  static constexpr std::size_t kDefaultThreads = 8;

  explicit FirePool(std::size_t threads = kDefaultThreads);
  ~FirePool();
  FirePool(const FirePool&) = delete;
  FirePool& operator=(const FirePool&) = delete;

  // Queues `fn`, run by the first free thread; never blocks.
  void post(std::function<void()> fn);

 private:
  void work();

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace zub
