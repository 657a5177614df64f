#include "server/orderly_stop.hpp"

#include <string_view>
#include <vector>

#include "bots/feishu_history_fetcher.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/message_debounce.hpp"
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

// The chat messages a second signal may leave unstored, once the bots can hand nothing more on:
// those the poller is handing on, those the connections handed on and that are not known to be
// stored, and the polled ones neither run nor kept. The poller and the connections are held
// first, so nothing is acknowledged or polled after it was counted.
std::size_t unsettled_chat_messages(const ChatBots& bots) {
  std::size_t unsettled = 0;
  if (bots.history_fetcher) unsettled += bots.history_fetcher->hold_hand_on();
  if (bots.listener) unsettled += bots.listener->hold_and_count_unsettled();
  if (bots.debounce) unsettled += bots.debounce->polled_unkept();
  return unsettled;
}

}  // namespace orderly_stop_impl

int stop_in_order(const StopParts& parts, std::chrono::steady_clock::time_point deadline) {
  using orderly_stop_impl::kTarget;
  auto done = [&parts](StopStep step) {
    if (parts.after_step) parts.after_step(step);
  };

  // New work first: no debounced batch, no connection, no fire, no chat message.
  if (parts.chat_bots) stop_starting_runs(*parts.chat_bots);
  done(StopStep::chat_starts_ended);
  if (parts.stop_accepting) parts.stop_accepting();
  done(StopStep::connections_closed);
  if (parts.scheduler) parts.scheduler->stop(deadline);
  done(StopStep::scheduler_stopped);
  std::size_t unstored_messages = 0;
  if (parts.chat_bots) unstored_messages = stop_taking_messages(*parts.chat_bots, deadline);
  done(StopStep::chats_closed);

  // Then the old: no fold slice, every run stopped; what the bots had acknowledged is stored
  // meanwhile.
  if (parts.log_folder) parts.log_folder->stop();
  done(StopStep::folding_stopped);
  parts.task_manager->stop_all();
  done(StopStep::runs_stopped);
  if (parts.chat_bots) {
    unstored_messages += store_taken_messages(*parts.chat_bots, deadline - FeishuListener::kGiveUpGrace);
  }
  done(StopStep::messages_stored);
  parts.task_manager->flush_refusal_log();
  done(StopStep::refusals_written);

  bool complete = true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!parts.task_manager->wait_until_idle(std::max(left, std::chrono::milliseconds(0)))) {
    complete = orderly_stop_impl::report_runs_left(*parts.task_manager);
  } else if (parts.db && !orderly_stop_impl::nothing_left_running(*parts.db)) {
    complete = false;
  }
  done(StopStep::runs_ended);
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

int status_when_cut_short(const StopParts& parts) {
  using orderly_stop_impl::kTarget;
  // The chat messages first: from then on no connection acknowledges another.
  const std::size_t messages = parts.chat_bots ? orderly_stop_impl::unsettled_chat_messages(*parts.chat_bots) : 0;
  bool complete = orderly_stop_impl::report_runs_left(*parts.task_manager);
  if (messages > 0) {
    ZLOG_ERROR(kTarget, "{} chat message(s) acknowledged to the platform or polled may not be stored", messages);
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
