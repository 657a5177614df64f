// The running executions: for each task id, the sender of its cancel signal and the TaskInfo
// shown to clients, with a bound on how many run at once and the server's stop. Thread-safe;
// each lock is held for one map operation only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/counted_log.hpp"
#include "common/mutex.hpp"
#include "engine/exec_event.hpp"

namespace zub {

// Why a run is told to end: a stop (a stop route, the server's stop, the last sender dropped), or
// its execution record or todo no longer exists.
enum class CancelCause { stop, row_gone };

// A one-shot signal shared by a cancel sender and the run task that waits for it.
// Thread-safe.
class CancelSignal {
 public:
  void fire(CancelCause cause = CancelCause::stop);
  bool fired() const;
  // The cause of the first fire (stop before any).
  CancelCause cause() const;
  // Runs fn once when the signal fires (at once when it already has). Replaces an earlier
  // callback; pass nullptr to clear it.
  void on_fire(std::function<void()> fn);

 private:
  mutable Mutex mutex_;
  bool fired_ GUARDED_BY(mutex_) = false;
  CancelCause cause_ GUARDED_BY(mutex_) = CancelCause::stop;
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
  void send(CancelCause cause = CancelCause::stop) { signal_->fire(cause); }

 private:
  std::shared_ptr<CancelSignal> signal_;
};

// A new signal with its sender.
std::pair<std::unique_ptr<CancelSender>, std::shared_ptr<CancelSignal>> make_cancel_channel();

// Executions that may run at once unless the configuration says otherwise: each holds a few
// descriptors and buffers in the server and an agent process on the machine.
inline constexpr std::size_t kDefaultMaxRunningExecutions = 256;

// The result of an execution ended, or refused, because the server is stopping.
inline constexpr const char* kServerStoppedResult = "服务已停止，任务被中断";

// A run still registered: its record (0 before it has one), its todo, and the lines its agent
// printed that the run has read and not stored.
struct UnstoredRun {
  std::string task_id;
  std::int64_t record_id = 0;
  std::int64_t todo_id = 0;
  std::uint64_t lines = 0;
};

// The entries a run has read and not yet stored, as its Sync shows them: their texts in stored
// form, joined by commas, and the position of the first in the run's log.
struct UnstoredLog {
  std::int64_t first = 0;
  std::string elements;
};

class TaskManager {
 public:
  // `max_running`: executions admitted at once; 0 means no bound.
  explicit TaskManager(std::size_t max_running = kDefaultMaxRunningExecutions);

  // Admits a new execution: false (nothing registered, the sender dropped) when the bound is
  // reached or the server is stopping; see refusal_reason().
  bool register_task(const std::string& task_id, std::unique_ptr<CancelSender> sender);
  // Why register_task refused a start: the stop, or the bound.
  std::string refusal_reason() const;
  // Logs that a start of the todo was refused: at the bound, as one line a minute with the
  // count of refusals since the last line; while stopping, every time.
  void log_refusal(std::int64_t todo_id);
  // Writes the refusals at the bound counted since the last line now (the server's stop).
  void flush_refusal_log();
  void register_info(const std::string& task_id, TaskInfo info);
  // The same, with the execution record the task writes (see running_records).
  void register_info(const std::string& task_id, TaskInfo info, std::int64_t record_id);
  std::vector<TaskInfo> get_all_task_infos() const;
  // The tasks registered with their execution record, and that record's id.
  std::vector<std::pair<std::string, std::int64_t>> running_records() const;
  // Sends the cancel signal and forgets the sender; false when the task has none.
  bool cancel(const std::string& task_id);
  // The same for a task whose execution record or todo no longer exists: its run ends its agent
  // and frees its place without writing a stopped run's end.
  bool end_gone(const std::string& task_id);
  // Forgets the task; it no longer counts against the bound.
  void remove(const std::string& task_id);
  // How the task tells the lines it has read from its agent and not yet stored; called from any
  // thread, while the task is registered.
  void count_unstored(const std::string& task_id, std::function<std::uint64_t()> unstored_lines);
  // Every run still registered, by record id, with its lines read and not stored.
  std::vector<UnstoredRun> unstored_runs() const;
  // How the task shows the entries it has read and not yet stored; called from any thread, while
  // the task is registered.
  void show_unstored(const std::string& task_id, std::function<UnstoredLog()> unstored_log);
  // Those entries of the task (none when it shows none).
  std::optional<UnstoredLog> unstored_log(const std::string& task_id) const;

  // The server is stopping: later starts are refused and every running execution is cancelled.
  void stop_all();
  bool stopping() const;
  // Waits until every admitted execution has been removed, at most `limit`; true when none is
  // left.
  bool wait_until_idle(std::chrono::milliseconds limit) const;
  std::size_t running_count() const;

 private:
  bool send_cancel(const std::string& task_id, CancelCause cause);

  const std::size_t max_running_;
  CountedLog bound_refusals_;
  mutable Mutex senders_mutex_;
  std::unordered_set<std::string> running_ GUARDED_BY(senders_mutex_);
  bool stopping_ GUARDED_BY(senders_mutex_) = false;
  std::unordered_map<std::string, std::unique_ptr<CancelSender>> cancel_senders_ GUARDED_BY(senders_mutex_);
  mutable SharedMutex infos_mutex_;
  std::unordered_map<std::string, TaskInfo> task_infos_ GUARDED_BY(infos_mutex_);
  std::unordered_map<std::string, std::int64_t> record_ids_ GUARDED_BY(infos_mutex_);
  std::unordered_map<std::string, std::function<std::uint64_t()>> unstored_counts_ GUARDED_BY(infos_mutex_);
  std::unordered_map<std::string, std::function<UnstoredLog()>> unstored_logs_ GUARDED_BY(infos_mutex_);
};

}  // namespace zub
