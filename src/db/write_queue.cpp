#include "db/write_queue.hpp"

#include <algorithm>

namespace zub::db {

bool WriteQueue::enter(WorkLane lane) {
  MutexLock lock(mutex_);
  // A run's end takes its turn in the interactive line (common/work_lane.hpp).
  return wait_in(lane == WorkLane::background ? background_ : interactive_, lock);
}

bool WriteQueue::enter_first() {
  MutexLock lock(mutex_);
  return wait_in(first_, lock);
}

bool WriteQueue::wait_in(std::deque<Waiter*>& line, MutexLock& lock) {
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter self;
  line.push_back(&self);
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  while (!self.granted) {
    if (self.wake.wait_until(lock.native(), deadline) == std::cv_status::timeout && !self.granted) {
      line.erase(std::find(line.begin(), line.end(), &self));
      return false;
    }
  }
  return true;
}

void WriteQueue::leave() {
  MutexLock lock(mutex_);
  hand_over();
}

void WriteQueue::hand_over() {
  Waiter* next = nullptr;
  if (!first_.empty()) {
    next = first_.front();
    first_.pop_front();
  } else if (!interactive_.empty() && (background_.empty() || interactive_run_ < kInteractiveRun)) {
    next = interactive_.front();
    interactive_.pop_front();
    interactive_run_ = background_.empty() ? 0 : interactive_run_ + 1;
  } else if (!background_.empty()) {
    next = background_.front();
    background_.pop_front();
    interactive_run_ = 0;
  }
  if (next == nullptr) {
    held_ = false;
    return;
  }
  // The turn passes straight to the waiter (held_ stays true), so no newcomer can take it in
  // between. Woken under the lock: the waiter's record lives on its stack until it sees `granted`.
  next->granted = true;
  next->wake.notify_one();
}

std::size_t WriteQueue::waiting() const {
  MutexLock lock(mutex_);
  return first_.size() + interactive_.size() + background_.size();
}

}  // namespace zub::db
