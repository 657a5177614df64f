// The background fold of finished records' live logs (db::fold_log_slice through the record's
// store): one slice at a time on the blocking pool, the records queued taking turns, with a pause
// after each slice at least as long as the slice took, so that the write lock is free at least
// half the time whatever the logs' sizes. A stop lets the slice under way end and starts none
// after it; what is left is folded after the next start (readers join the chunks meanwhile).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "engine/execution_store.hpp"

namespace zub {

class LogFolder : public std::enable_shared_from_this<LogFolder> {
 public:
  // `runtime` must outlive the folder's work.
  explicit LogFolder(Runtime& runtime) : runtime_(runtime) {}

  // Queues the record's fold; starts the work when none is under way.
  void fold(std::shared_ptr<ExecutionStore> store, std::int64_t record_id);
  // No slice starts from now on.
  void stop();
  // No record queued and no slice under way.
  bool idle() const;

 private:
  struct Job {
    std::shared_ptr<ExecutionStore> store;
    std::int64_t record_id = 0;
    std::int64_t after = 0;
  };
  // Runs one slice on a blocking thread, then schedules the next.
  void run_slice();
  void schedule_next(std::chrono::steady_clock::duration pause);

  Runtime& runtime_;
  mutable Mutex mutex_;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  bool working_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace zub
