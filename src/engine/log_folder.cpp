/*
 * Runs the folds as a chain of posted slices: fold() starts the chain, and each slice takes the
 * front job, works on it without the lock and posts its successor. While working_ is true the
 * chain exists, pauses included, so a second one is never started.
 */
#include "engine/log_folder.hpp"

#include "common/log.hpp"

namespace zub {
namespace log_folder_impl {

constexpr const char* kLog = "zub::executor_service";
// The shortest pause between two slices.
constexpr auto kLeastPause = std::chrono::milliseconds(5);

}  // namespace log_folder_impl

void LogFolder::fold(std::shared_ptr<ExecutionStore> store, std::int64_t record_id) {
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    // A job whose slice is running is not in the queue, so it is not matched here.
    for (const Job& job : queue_)
      if (job.record_id == record_id && job.store == store) return;
    queue_.push_back(Job{std::move(store), record_id, 0});
    if (working_) return;
    working_ = true;
  }
  runtime_.post_blocking([self = shared_from_this()] { self->run_slice(); });
}

void LogFolder::stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  queue_.clear();
}

bool LogFolder::idle() const {
  MutexLock lock(mutex_);
  return !working_ && queue_.empty();
}

void LogFolder::run_slice() {
  using namespace log_folder_impl;
  Job job;
  {
    MutexLock lock(mutex_);
    if (stopped_ || queue_.empty()) {
      // Cleared under the lock that saw the queue empty, so a concurrent fold() starts a new
      // chain.
      working_ = false;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  const auto start = std::chrono::steady_clock::now();
  auto next = job.store->fold_log_slice(job.record_id, job.after);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!next) {
    // The chunks stay (every reader joins them); the next start folds them.
    ZLOG_WARN(kLog, "Failed to fold the log of record {}: {}", job.record_id, next.error().text);
  } else if (*next) {
    job.after = **next;
    MutexLock lock(mutex_);
    // Requeued at the back: with A and B waiting, the slices go A, B, A.
    if (!stopped_) queue_.push_back(std::move(job));
  }
  {
    MutexLock lock(mutex_);
    if (stopped_ || queue_.empty()) {
      working_ = false;
      return;
    }
  }
  // A 40 ms slice is followed by 40 ms of pause, a 1 ms slice by 5 ms.
  schedule_next(std::max<std::chrono::steady_clock::duration>(took, kLeastPause));
}

void LogFolder::schedule_next(std::chrono::steady_clock::duration pause) {
  runtime_.post_blocking_after(pause, [self = shared_from_this()] { self->run_slice(); });
}

}  // namespace zub
