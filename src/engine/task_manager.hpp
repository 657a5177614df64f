// The running executions: for each task id, the sender of its cancel signal and the TaskInfo
// shown to clients. Thread-safe; each lock is held for one map operation only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.hpp"
#include "engine/exec_event.hpp"

namespace zub {

// A one-shot signal shared by a cancel sender and the run task that waits for it.
// Thread-safe.
class CancelSignal {
 public:
  void fire();
  bool fired() const;
  // Runs fn once when the signal fires (at once when it already has). Replaces an earlier
  // callback; pass nullptr to clear it.
  void on_fire(std::function<void()> fn);

 private:
  mutable Mutex mutex_;
  bool fired_ GUARDED_BY(mutex_) = false;
  std::function<void()> callback_ GUARDED_BY(mutex_);
};

// The sending end. Sending fires the signal; so does dropping the last sender, as a closed
// cancel channel counts as a cancel for the run task.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)) {}
  ~CancelSender() { signal_->fire(); }
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  void send() { signal_->fire(); }

 private:
  std::shared_ptr<CancelSignal> signal_;
};

// A new signal with its sender.
std::pair<std::unique_ptr<CancelSender>, std::shared_ptr<CancelSignal>> make_cancel_channel();

class TaskManager {
 public:
  void register_task(const std::string& task_id, std::unique_ptr<CancelSender> sender);
  void register_info(const std::string& task_id, TaskInfo info);
  std::vector<TaskInfo> get_all_task_infos() const;
  // Sends the cancel signal and forgets the sender; false when the task has none.
  bool cancel(const std::string& task_id);
  void remove(const std::string& task_id);

 private:
  Mutex senders_mutex_;
  std::unordered_map<std::string, std::unique_ptr<CancelSender>> cancel_senders_ GUARDED_BY(senders_mutex_);
  mutable SharedMutex infos_mutex_;
  std::unordered_map<std::string, TaskInfo> task_infos_ GUARDED_BY(infos_mutex_);
};

}  // namespace zub
