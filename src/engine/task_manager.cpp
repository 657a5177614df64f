/*
 * Keeps the set of admitted runs and delivers a one-shot cancel to each. register_task takes a
 * place in running_ and keeps the sender; a cancel or the server's stop moves that sender out and
 * fires its signal, whose callback wakes the waiting run. The place is freed only when the run
 * calls remove at its end. senders_mutex_ guards places, senders and the stop flag, infos_mutex_
 * the maps about each run; no method holds both at once, so they need no order between them.
 */
#include "engine/task_manager.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"

namespace zub {

namespace task_manager_impl {
constexpr std::string_view kLog = "zub::executor_service";
}

void CancelSignal::fire(CancelCause cause) {
  std::function<void()> callback;
  {
    MutexLock lock(mutex_);
    // The first fire wins. After send(row_gone) the sender's destructor fires again with stop; it
    // returns here, so the cause stays row_gone.
    if (fired_) return;
    fired_ = true;
    cause_ = cause;
    callback = std::move(callback_);
    callback_ = nullptr;
  }
  // Called with the mutex released, since the callback may itself call fired() or on_fire(), which
  // lock it.
  if (callback) callback();
}

bool CancelSignal::fired() const {
  MutexLock lock(mutex_);
  return fired_;
}

CancelCause CancelSignal::cause() const {
  MutexLock lock(mutex_);
  return cause_;
}

void CancelSignal::on_fire(std::function<void()> fn) {
  {
    MutexLock lock(mutex_);
    // Tested under the lock that fire() takes, so a concurrent fire either finds the stored
    // callback or is seen here; no wake-up is lost between the two.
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

TaskManager::TaskManager(std::size_t max_running)
    : max_running_(max_running), bound_refusals_([](std::uint64_t count, const std::string& text) {
        ZLOG_WARN(task_manager_impl::kLog, "{} ({} start(s) refused at the bound since the last such line)", text,
                  count);
      }) {}

bool TaskManager::register_task(const std::string& task_id, std::unique_ptr<CancelSender> sender) {
  // Declared before the lock, so it is destroyed after the unlock: dropping a replaced sender
  // fires its signal and runs that callback in this thread.
  std::unique_ptr<CancelSender> replaced;
  MutexLock lock(senders_mutex_);
  if (stopping_) return false;
  // An id that already holds a place passes even at the bound, as it adds none: with a limit of 2
  // and a and b running, a is admitted again and c is refused.
  if (max_running_ > 0 && !running_.contains(task_id) && running_.size() >= max_running_) return false;
  running_.insert(task_id);
  auto& slot = cancel_senders_[task_id];
  replaced = std::move(slot);
  slot = std::move(sender);
  return true;
}

std::string TaskManager::refusal_reason() const {
  if (stopping()) return kServerStoppedResult;
  return fmt::format("Too many running executions (limit {})", max_running_);
}

void TaskManager::log_refusal(std::int64_t todo_id) {
  const std::string reason = refusal_reason();
  if (stopping()) {
    ZLOG_WARN(task_manager_impl::kLog, "Execution of todo {} refused: {}", todo_id, reason);
    return;
  }
  bound_refusals_.note(fmt::format("Execution of todo {} refused: {}", todo_id, reason));
}

void TaskManager::flush_refusal_log() { bound_refusals_.flush(); }

void TaskManager::register_info(const std::string& task_id, TaskInfo info) {
  WriterLock lock(infos_mutex_);
  task_infos_[task_id] = std::move(info);
}

void TaskManager::register_info(const std::string& task_id, TaskInfo info, std::int64_t record_id) {
  WriterLock lock(infos_mutex_);
  task_infos_[task_id] = std::move(info);
  record_ids_[task_id] = record_id;
}

std::vector<std::pair<std::string, std::int64_t>> TaskManager::running_records() const {
  ReaderLock lock(infos_mutex_);
  return {record_ids_.begin(), record_ids_.end()};
}

std::vector<TaskInfo> TaskManager::get_all_task_infos() const {
  ReaderLock lock(infos_mutex_);
  std::vector<TaskInfo> out;
  out.reserve(task_infos_.size());
  for (const auto& [id, info] : task_infos_) out.push_back(info);
  return out;
}

bool TaskManager::cancel(const std::string& task_id) { return send_cancel(task_id, CancelCause::stop); }

bool TaskManager::end_gone(const std::string& task_id) { return send_cancel(task_id, CancelCause::row_gone); }

bool TaskManager::send_cancel(const std::string& task_id, CancelCause cause) {
  std::unique_ptr<CancelSender> sender;
  {
    MutexLock lock(senders_mutex_);
    auto it = cancel_senders_.find(task_id);
    if (it == cancel_senders_.end()) return false;
    // Taking the sender out under the lock lets one caller win: a second cancel of the same task
    // returns false, though the task still counts as running until remove.
    sender = std::move(it->second);
    cancel_senders_.erase(it);
  }
  sender->send(cause);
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
  // Dropping a sender that was never used fires its signal, so this happens with no lock held.
  sender.reset();
  std::function<std::uint64_t()> unstored;  // released outside the lock
  std::function<UnstoredLog()> unstored_log;
  {
    WriterLock lock(infos_mutex_);
    task_infos_.erase(task_id);
    record_ids_.erase(task_id);
    if (auto it = unstored_counts_.find(task_id); it != unstored_counts_.end()) {
      unstored = std::move(it->second);
      unstored_counts_.erase(it);
    }
    if (auto it = unstored_logs_.find(task_id); it != unstored_logs_.end()) {
      unstored_log = std::move(it->second);
      unstored_logs_.erase(it);
    }
  }
  {
    // The place is given up last: once wait_until_idle sees no runs, the map entries erased above
    // are already gone.
    MutexLock lock(senders_mutex_);
    running_.erase(task_id);
  }
}

void TaskManager::count_unstored(const std::string& task_id, std::function<std::uint64_t()> unstored_lines) {
  WriterLock lock(infos_mutex_);
  unstored_counts_[task_id] = std::move(unstored_lines);
}

std::vector<UnstoredRun> TaskManager::unstored_runs() const {
  std::vector<std::string> tasks;
  {
    MutexLock lock(senders_mutex_);
    tasks.assign(running_.begin(), running_.end());
  }
  std::vector<UnstoredRun> out;
  out.reserve(tasks.size());
  ReaderLock lock(infos_mutex_);
  for (const std::string& task : tasks) {
    UnstoredRun run{.task_id = task};
    if (auto it = record_ids_.find(task); it != record_ids_.end()) run.record_id = it->second;
    if (auto it = task_infos_.find(task); it != task_infos_.end()) run.todo_id = it->second.todo_id;
    // The count runs under the shared lock, so it must be quick and must not call a method that
    // writes these maps. A task removed since the ids were copied stays listed with zeros for what
    // is no longer found.
    if (auto it = unstored_counts_.find(task); it != unstored_counts_.end() && it->second) run.lines = it->second();
    out.push_back(std::move(run));
  }
  std::sort(out.begin(), out.end(),
            [](const UnstoredRun& a, const UnstoredRun& b) { return a.record_id < b.record_id; });
  return out;
}

void TaskManager::show_unstored(const std::string& task_id, std::function<UnstoredLog()> unstored_log) {
  WriterLock lock(infos_mutex_);
  unstored_logs_[task_id] = std::move(unstored_log);
}

std::optional<UnstoredLog> TaskManager::unstored_log(const std::string& task_id) const {
  std::function<UnstoredLog()> show;
  {
    ReaderLock lock(infos_mutex_);
    auto it = unstored_logs_.find(task_id);
    if (it == unstored_logs_.end() || !it->second) return std::nullopt;
    // The copy keeps what the function captured alive if remove runs meanwhile, and lets the text
    // be built without holding the lock.
    show = it->second;
  }
  return show();
}

void TaskManager::stop_all() {
  std::unordered_map<std::string, std::unique_ptr<CancelSender>> senders;
  {
    MutexLock lock(senders_mutex_);
    // Set in the same locked step as the swap: a concurrent start is either among the senders
    // taken here or refused.
    stopping_ = true;
    senders.swap(cancel_senders_);
  }
  for (auto& [id, sender] : senders) sender->send();
}

bool TaskManager::stopping() const {
  MutexLock lock(senders_mutex_);
  return stopping_;
}

std::size_t TaskManager::running_count() const {
  MutexLock lock(senders_mutex_);
  return running_.size();
}

bool TaskManager::wait_until_idle(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so a limit of 0 still reports an idle manager. The wait can
    // overrun by about one pause: with 25 ms, checks fall near 0, 10, 20 and 30, and the last
    // gives up.
    if (running_count() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zub
