/*
 * Lets one thread sleep until something changes while it runs calls handed over by others. Both
 * `notify` and `post` raise a counter; the waiter reads it before testing its condition, so a
 * change in between makes sleep_until return at once.
 */
#include "bots/answer_wait.hpp"

#include <utility>

namespace zub {

void AnswerWait::notify() {
  {
    MutexLock lock(mutex_);
    ++signals_;
  }
  wake_.notify_all();
}

bool AnswerWait::post(std::function<void()> call) {
  {
    MutexLock lock(mutex_);
    if (closed_) return false;
    calls_.push_back(std::move(call));
    ++signals_;
  }
  wake_.notify_all();
  return true;
}

std::vector<std::function<void()>> AnswerWait::close() {
  MutexLock lock(mutex_);
  // Closing and emptying under one lock means a call is either refused, run or given back, never
  // lost.
  closed_ = true;
  std::vector<std::function<void()>> left(std::make_move_iterator(calls_.begin()),
                                          std::make_move_iterator(calls_.end()));
  calls_.clear();
  return left;
}

bool AnswerWait::closed() const {
  MutexLock lock(mutex_);
  return closed_;
}

bool AnswerWait::run_posted() {
  bool ran = false;
  for (;;) {
    std::function<void()> call;
    {
      MutexLock lock(mutex_);
      if (calls_.empty()) return ran;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Run without the lock, so the call may itself post; that call is then run too before this
    // returns.
    call();
    ran = true;
  }
}

std::uint64_t AnswerWait::signals() {
  MutexLock lock(mutex_);
  return signals_;
}

bool AnswerWait::sleep_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (signals_ == seen) {
    // A signal that arrived together with the timeout still counts.
    if (wake_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return signals_ != seen;
  }
  return true;
}

}  // namespace zub
