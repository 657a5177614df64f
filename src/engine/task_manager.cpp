#include "engine/task_manager.hpp"

namespace zub {

void CancelSignal::fire() {
  std::function<void()> callback;
  {
    MutexLock lock(mutex_);
    if (fired_) return;
    fired_ = true;
    callback = std::move(callback_);
    callback_ = nullptr;
  }
  if (callback) callback();
}

bool CancelSignal::fired() const {
  MutexLock lock(mutex_);
  return fired_;
}

void CancelSignal::on_fire(std::function<void()> fn) {
  {
    MutexLock lock(mutex_);
    if (!fired_) {
      callback_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

std::pair<std::unique_ptr<CancelSender>, std::shared_ptr<CancelSignal>> make_cancel_channel() {
  auto signal = std::make_shared<CancelSignal>();
  return {std::make_unique<CancelSender>(signal), signal};
}

void TaskManager::register_task(const std::string& task_id, std::unique_ptr<CancelSender> sender) {
  std::unique_ptr<CancelSender> replaced;
  MutexLock lock(senders_mutex_);
  auto& slot = cancel_senders_[task_id];
  replaced = std::move(slot);
  slot = std::move(sender);
}

void TaskManager::register_info(const std::string& task_id, TaskInfo info) {
  WriterLock lock(infos_mutex_);
  task_infos_[task_id] = std::move(info);
}

std::vector<TaskInfo> TaskManager::get_all_task_infos() const {
  ReaderLock lock(infos_mutex_);
  std::vector<TaskInfo> out;
  out.reserve(task_infos_.size());
  for (const auto& [id, info] : task_infos_) out.push_back(info);
  return out;
}

bool TaskManager::cancel(const std::string& task_id) {
  std::unique_ptr<CancelSender> sender;
  {
    MutexLock lock(senders_mutex_);
    auto it = cancel_senders_.find(task_id);
    if (it == cancel_senders_.end()) return false;
    sender = std::move(it->second);
    cancel_senders_.erase(it);
  }
  sender->send();
  return true;
}

void TaskManager::remove(const std::string& task_id) {
  std::unique_ptr<CancelSender> sender;
  {
    MutexLock lock(senders_mutex_);
    auto it = cancel_senders_.find(task_id);
    if (it != cancel_senders_.end()) {
      sender = std::move(it->second);
      cancel_senders_.erase(it);
    }
  }
  sender.reset();
  WriterLock lock(infos_mutex_);
  task_infos_.erase(task_id);
}

}  // namespace zub
