#include "db/write_queue.hpp"

#include <algorithm>

namespace zub::db {

bool WriteQueue::enter(WorkLane lane) {
  MutexLock lock(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter self;
  // A run's end takes its turn in the interactive line (common/work_lane.hpp).
  auto& line = lane == WorkLane::background ? background_ : interactive_;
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
  if (!interactive_.empty() && (background_.empty() || interactive_run_ < kInteractiveRun)) {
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
  return interactive_.size() + background_.size();
}

}  // namespace zub::db
