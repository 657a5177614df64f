// What the API tells about executions: one record, a page of records, a todo's totals,
// and a recently completed todo. Plain values filled by the data-access layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "models/log_entry.hpp"
#include "models/status.hpp"

namespace zub {

// One run as the API reports it. Optional members keep "not known" apart from zero or empty text.
// A default-constructed record counts as running and manually triggered, so code that fills one
// for a finished run must set status itself.
struct ExecutionRecord {
  std::int64_t id = 0;
  std::int64_t todo_id = 0;
  ExecutionStatus status = ExecutionStatus::running;
  std::string command;
  // This and stderr_text appear in JSON as "stdout" and "stderr"; those names are macros in
  // <cstdio>, so the members cannot portably carry them.
  std::string stdout_text;
  std::string stderr_text;
  std::string logs = "[]";  // JSON text of the entries, exactly as stored
  std::optional<std::string> result;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<ExecutionUsage> usage;
  std::optional<std::string> executor;
  std::optional<std::string> model;
  // Its field is marked kDefault, so a document without the key reads as "manual".
  std::string trigger_type = "manual";
  std::optional<std::int32_t> pid;
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
  std::optional<std::string> todo_progress;  // JSON text of the latest todo list
  std::optional<ExecutionStats> execution_stats;
  std::optional<std::string> resume_message;

  // Compares every member, so the types of usage and execution_stats need an == of their own, or
  // this one is deleted. The logs are compared as text: the same entries spaced differently count
  // as different.
  bool operator==(const ExecutionRecord&) const = default;
};

// The four members are set independently: nothing here checks that the number of records fits
// limit or agrees with total.
struct ExecutionRecordsPage {
  std::vector<ExecutionRecord> records;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t limit = 0;
};

// The counts are stored side by side, not computed from one another, so the code that fills them
// has to keep them consistent. An absent total_cost_usd stays distinct from a cost of 0.
struct ExecutionSummary {
  std::int64_t todo_id = 0;
  std::int64_t total_executions = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::int64_t running_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::optional<double> total_cost_usd;
};

// A chat message a run answers, marked processed with the run's record: the todo it was sent for
// is kept as its processed todo.
struct AnsweredMessage {
  std::string message_id;
  std::int64_t todo_id = 0;
  bool operator==(const AnsweredMessage&) const = default;
};

struct RecentCompletedTodo {
  std::int64_t todo_id = 0;
  std::string title;
  std::optional<std::string> executor;
  std::vector<std::int64_t> tag_ids;
  std::string completed_at;
  std::optional<std::string> result;
  std::optional<std::string> model;
  std::optional<ExecutionUsage> usage;
  std::string execution_status;  // the stored text
  std::string trigger_type;
  std::int64_t record_id = 0;
};

}  // namespace zub

// Keys come from the names given here, not from the members, and a member left out of the tuple
// never reaches JSON. kDefault lets a key be missing on reading, leaving the member's initial
// value; kOmitIfAbsent also drops the key on writing when the member is empty. So a record without
// a pid still writes that key, while one without a resume_message does not.
template <>
struct zub::json::Describe<zub::ExecutionRecord> {
  using T = zub::ExecutionRecord;
  static constexpr std::string_view name = "ExecutionRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("todo_id", &T::todo_id), field("status", &T::status), field("command", &T::command),
      field("stdout", &T::stdout_text), field("stderr", &T::stderr_text), field("logs", &T::logs),
      field("result", &T::result), field("started_at", &T::started_at), field("finished_at", &T::finished_at),
      field("usage", &T::usage), field("executor", &T::executor), field("model", &T::model),
      field("trigger_type", &T::trigger_type, kDefault), field("pid", &T::pid, kDefault),
      field("task_id", &T::task_id, kDefault), field("session_id", &T::session_id, kDefault),
      field("todo_progress", &T::todo_progress, kDefault | kOmitIfAbsent),
      field("execution_stats", &T::execution_stats, kDefault | kOmitIfAbsent),
      field("resume_message", &T::resume_message, kDefault | kOmitIfAbsent));
};

// The records are written through ExecutionRecord's description above, so a key changed there
// changes in pages too.
template <>
struct zub::json::Describe<zub::ExecutionRecordsPage> {
  using T = zub::ExecutionRecordsPage;
  static constexpr std::string_view name = "ExecutionRecordsPage";
  static constexpr auto fields = std::make_tuple(field("records", &T::records), field("total", &T::total),
                                                 field("page", &T::page), field("limit", &T::limit));
};

// total_cost_usd lacks kOmitIfAbsent, so its key is written even when there is no cost.
template <>
struct zub::json::Describe<zub::ExecutionSummary> {
  using T = zub::ExecutionSummary;
  static constexpr std::string_view name = "ExecutionSummary";
  static constexpr auto fields =
      std::make_tuple(field("todo_id", &T::todo_id), field("total_executions", &T::total_executions),
                      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
                      field("running_count", &T::running_count), field("total_input_tokens", &T::total_input_tokens),
                      field("total_output_tokens", &T::total_output_tokens),
                      field("total_cache_read_tokens", &T::total_cache_read_tokens),
                      field("total_cache_creation_tokens", &T::total_cache_creation_tokens),
                      field("total_cost_usd", &T::total_cost_usd));
};

// No field is flagged, so the optional ones keep their keys when empty and each entry is written
// with the same eleven keys.
template <>
struct zub::json::Describe<zub::RecentCompletedTodo> {
  using T = zub::RecentCompletedTodo;
  static constexpr std::string_view name = "RecentCompletedTodo";
  static constexpr auto fields = std::make_tuple(
      field("todo_id", &T::todo_id), field("title", &T::title), field("executor", &T::executor),
      field("tag_ids", &T::tag_ids), field("completed_at", &T::completed_at), field("result", &T::result),
      field("model", &T::model), field("usage", &T::usage), field("execution_status", &T::execution_status),
      field("trigger_type", &T::trigger_type), field("record_id", &T::record_id));
};
