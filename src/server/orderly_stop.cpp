#include "server/orderly_stop.hpp"

#include <string_view>
#include <vector>

#include "bots/feishu_listener.hpp"
#include "common/log.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "engine/log_folder.hpp"
#include "engine/task_manager.hpp"
#include "scheduler/todo_scheduler.hpp"
#include "server/chat_bots.hpp"

namespace zub::server {

namespace orderly_stop_impl {

constexpr std::string_view kTarget = "zub";

// After a stop whose runs all ended: whether the database agrees that none is left running (an
// end whose write failed leaves its record and todo "running").
bool nothing_left_running(db::Database& db) {
  auto records = db::get_running_execution_records(db, db::RecordLogs::left_out);
  auto todos = db::get_running_todos(db);
  if (!records || !todos) {
    ZLOG_ERROR(kTarget, "Could not check for executions left running after the stop: {}",
               (!records ? records.error() : todos.error()).to_string());
    return false;
  }
  if (records->empty() && todos->empty()) return true;
  ZLOG_ERROR(kTarget,
             "{} execution record(s) and {} todo(s) are still running after the stop; the next start fails them",
             records->size(), todos->size());
  return false;
}

// When runs are still registered: one ERROR line per run naming its record and the lines it read
// and could not store, then the count; false. True when none is left.
bool report_runs_left(const TaskManager& tasks) {
  const std::vector<UnstoredRun> runs = tasks.unstored_runs();
  if (runs.empty()) return true;
  for (const UnstoredRun& run : runs) {
    if (run.record_id == 0) {
      ZLOG_ERROR(kTarget, "Execution {} of todo {} was not stored: its start did not complete", run.task_id,
                 run.todo_id);
      continue;
    }
    ZLOG_ERROR(kTarget,
               "Execution record {} of todo {} was not stored: its end and {} line(s) read from its agent are lost "
               "(and any its agent had printed that were not read yet)",
               run.record_id, run.todo_id, run.lines);
  }
  ZLOG_ERROR(kTarget, "{} executions did not end in time; the next start fails their records", runs.size());
  return false;
}

}  // namespace orderly_stop_impl

int stop_in_order(const StopParts& parts, std::chrono::steady_clock::time_point deadline, StopProgress& progress) {
  using orderly_stop_impl::kTarget;

  // New work first: no debounced batch, no connection, no chat message, no fire.
  if (parts.chat_bots) stop_starting_runs(*parts.chat_bots);
  if (parts.stop_accepting) parts.stop_accepting();
  if (parts.scheduler) parts.scheduler->stop(deadline);
  if (parts.chat_bots) stop_taking_messages(*parts.chat_bots, deadline);

  // Then the old: no fold slice, every run stopped; what the bots had acknowledged is stored
  // meanwhile.
  if (parts.log_folder) parts.log_folder->stop();
  parts.task_manager->stop_all();
  std::size_t unstored_messages = 0;
  if (parts.chat_bots) {
    unstored_messages = store_taken_messages(*parts.chat_bots, deadline - FeishuListener::kGiveUpGrace);
  }
  progress.messages_settled = unstored_messages == 0;
  parts.task_manager->flush_refusal_log();

  bool complete = true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!parts.task_manager->wait_until_idle(std::max(left, std::chrono::milliseconds(0)))) {
    complete = orderly_stop_impl::report_runs_left(*parts.task_manager);
  } else if (parts.db && !orderly_stop_impl::nothing_left_running(*parts.db)) {
    complete = false;
  }
  if (unstored_messages > 0) {
    ZLOG_ERROR(kTarget, "{} chat message(s) acknowledged to the platform were not stored", unstored_messages);
    complete = false;
  }
  if (!complete) {
    ZLOG_ERROR(kTarget, "The stop could not store everything it had accepted; exiting with status 1");
    return 1;
  }
  ZLOG_INFO(kTarget, "Server stopped");
  return 0;
}

int status_when_cut_short(const StopParts& parts, const StopProgress& progress) {
  using orderly_stop_impl::kTarget;
  bool complete = orderly_stop_impl::report_runs_left(*parts.task_manager);
  const bool no_listener = !parts.chat_bots || !parts.chat_bots->listener;
  if (complete && !no_listener && !progress.messages_settled) {
    ZLOG_ERROR(kTarget, "Chat messages acknowledged to the platform may not all be stored");
    complete = false;
  }
  if (complete && parts.db) complete = orderly_stop_impl::nothing_left_running(*parts.db);
  if (!complete) {
    ZLOG_ERROR(kTarget, "The stop was cut short before it stored everything it had accepted; exiting with status 1");
    return 1;
  }
  ZLOG_INFO(kTarget, "Server stopped: nothing accepted was left unstored");
  return 0;
}

}  // namespace zub::server
