#include "server/orderly_stop.hpp"

#include <string_view>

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

}  // namespace orderly_stop_impl

int stop_in_order(const StopParts& parts, std::chrono::milliseconds bound) {
  using orderly_stop_impl::kTarget;
  const auto deadline = std::chrono::steady_clock::now() + bound;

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
  parts.task_manager->flush_refusal_log();

  bool complete = true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!parts.task_manager->wait_until_idle(std::max(left, std::chrono::milliseconds(0)))) {
    ZLOG_ERROR(kTarget, "{} executions did not end in time; the next start fails their records",
               parts.task_manager->running_count());
    complete = false;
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

}  // namespace zub::server
