/*
 * Turns HTTP requests into execution starts, stops and record reads. The handlers check the path,
 * query or body, then either pass on to a function that returns a Result or read the database
 * themselves, and errors become responses at that outer edge. Fresh and resumed runs both end in
 * start_todo_execution, while stop and force-fail share one check that the record is running.
 * Record reads fetch rows without logs, collect the ids, encode the envelope and leave the logs to
 * records_answer.
 */
#include "handlers/execution.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "adapters/executor_registry.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "handlers/query_number.hpp"
#include "handlers/record_answer.hpp"
#include "http/body.hpp"
#include "models/api_response.hpp"
#include "models/requests.hpp"

namespace zub::handlers {
namespace execution_impl {

constexpr std::string_view kTarget = "zub::handlers::execution";
// Stored as the result of a record that stop has ended; it says the task was stopped by hand.
// Changing it leaves records already written with the old wording.
constexpr const char* kStoppedResult = "任务已被手动停止";

using http::AppError;

template <class T>
using Result = Expected<T, AppError>;

// The trimmed message when it has anything left, else none.
std::optional<std::string> trimmed_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  std::string_view trimmed = text::trim(*message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An engine request for `todo_id`, started by hand.
RunTodoExecutionRequest manual_request(std::int64_t todo_id, std::string prompt) {
  // The executor and the resume members keep their defaults here; execute and resume fill them in
  // afterwards.
  RunTodoExecutionRequest r;
  r.prompt = std::move(prompt);
  r.trigger_type = "manual";
  r.todo_id = todo_id;
  return r;
}

// The record with that id; none is a BadRequest with the stop routes' text.
Result<ExecutionRecord> running_record(const AppState& state, std::int64_t id) {
  // The status is the one stored at the moment of this read. The run may end before the caller
  // writes, so each caller has to decide what its write does to a record that has finished since.
  ZUB_ASSIGN_OR_RETURN(auto record, db::get_execution_record(*state.db, id).transform_error(from_db_error));
  if (!record) return unexpected(AppError::BadRequest("Execution record not found"));
  if (record->status != ExecutionStatus::running)
    return unexpected(AppError::BadRequest("Execution record is not running"));
  return std::move(*record);
}

Result<StartedExecution> execute(const AppState& state, const ExecuteRequest& body) {
  ZUB_ASSIGN_OR_RETURN(auto todo, db::get_todo(*state.db, body.todo_id).transform_error(from_db_error));
  if (!todo) return unexpected(AppError::BadRequest(fmt::format("Todo {} not found", body.todo_id)));
  std::string prompt = trimmed_message(body.message).value_or(todo->prompt);
  auto request = manual_request(body.todo_id, std::move(prompt));
  request.executor = body.executor;
  return execution::start_todo_execution(*state.engine, std::move(request));
}

Result<Nothing> stop(const AppState& state, const StopExecutionRequest& body) {
  ZLOG_INFO(kTarget, "Stopping execution record: {}", body.record_id);
  ZUB_ASSIGN_OR_RETURN(const auto record, running_record(state, body.record_id));
  // Stop needs a task to signal, so a running record without a task id is refused here; force_fail
  // accepts one.
  if (!record.task_id) return unexpected(AppError::BadRequest("No task_id found for this execution record"));
  const std::string& task_id = *record.task_id;
  ZLOG_INFO(kTarget, "Stopping execution record {} with task_id: {}", record.id, task_id);
  // A task the manager does not know is logged and no more: the record is still marked failed
  // below, so one left as running after its task has gone can be ended this way.
  if (!state.task_manager->cancel(task_id))
    ZLOG_WARN(kTarget, "Task {} was not found in task manager (may have already finished)", task_id);
  // No entries of its own: the stored ones stay, and the run task appends what it still holds.
  // A record that its run has finished meanwhile is left as it is.
  auto finished = db::update_execution_record(*state.db, record.id, ExecutionStatus::failed, "[]",
                                              std::string(kStoppedResult), std::nullopt, std::nullopt);
  // The cancel signal has already gone out by now, so an Internal answer from here does not mean
  // that the task was left alone.
  if (!finished) {
    ZLOG_ERROR(kTarget, "Failed to mark execution record {} as stopped: {}", record.id, finished.error().to_string());
    return unexpected(AppError::Internal(finished.error().to_string()));
  }
  ZLOG_INFO(kTarget, "Successfully stopped execution record {}", record.id);
  return Nothing{};
}

Result<Nothing> force_fail(const AppState& state, const ForceFailRequest& body) {
  ZUB_ASSIGN_OR_RETURN(auto record, running_record(state, body.record_id));
  // Whether the signal reached a task makes no difference to the answer, and a record without a
  // task id goes straight to the write.
  if (record.task_id) (void)state.task_manager->cancel(*record.task_id);
  // Every error of this write is Internal, a missing row included.
  if (auto failed = db::force_fail_execution_record(*state.db, record.id); !failed)
    return unexpected(AppError::Internal(failed.error().to_string()));
  return Nothing{};
}

Result<StartedExecution> resume(const AppState& state, std::int64_t id, const ResumeExecutionRequest& body) {
  ZUB_ASSIGN_OR_RETURN(auto found, db::get_execution_record(*state.db, id).transform_error(from_db_error));
  if (!found) return unexpected(AppError::NotFound());
  const ExecutionRecord& record = *found;
  if (record.status == ExecutionStatus::running)
    return unexpected(AppError::BadRequest("Cannot resume a running execution"));

  std::optional<ExecutorType> type;
  // A record with no executor and one whose executor does not parse both leave `type` empty and
  // get the same refusal.
  if (record.executor) type = parse_executor_type(*record.executor);
  if (!type) return unexpected(AppError::BadRequest("Unknown executor type"));
  {
    auto adapter = state.executor_registry->get(*type);
    if (!adapter) return unexpected(AppError::Internal("Executor not found in registry"));
    if (!adapter->supports_resume())
      return unexpected(AppError::BadRequest("This executor does not support resuming conversations"));
  }

  ZUB_ASSIGN_OR_RETURN(auto todo, db::get_todo(*state.db, record.todo_id).transform_error(from_db_error));
  if (!todo) return unexpected(AppError::NotFound());
  std::optional<std::string> message = trimmed_message(body.message);
  std::string prompt = message.value_or(todo->prompt);

  // The task id stands in for a missing session id: session "s1" with task "t1" gives "s1", no
  // session with task "t1" gives "t1", and neither is refused.
  std::optional<std::string> session = record.session_id ? record.session_id : record.task_id;
  if (!session) return unexpected(AppError::BadRequest("No session_id found for this execution record"));

  auto request = manual_request(record.todo_id, std::move(prompt));
  // The executor comes from the record, as it is the one just checked for resume support.
  request.executor = record.executor;
  request.resume_session_id = std::move(session);
  request.resume_message = std::move(message);
  return execution::start_todo_execution(*state.engine, std::move(request));
}

// Reads the body with ApiJson and answers f(state, body) in the envelope.
template <class Body, class F>
http::Response with_body(const AppState& state, http::Request& req, F f) {
  auto body = http::ApiJson<Body>::from_request(req);
  // A body that is refused is answered at once and `f` is not called.
  if (!body) return body.error().into_response();
  return http::respond(f(state, body->value));
}

template <class T>
http::Response from_db(Expected<T, db::DbError> value) {
  if (!value) return from_db_error(value.error()).into_response();
  return http::ok_json(std::move(value).value());
}

std::vector<std::int64_t> ids_of(const std::vector<ExecutionRecord>& records) {
  std::vector<std::int64_t> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// The request's `log_tail` (none when it has none), or the 400 that refuses it.
Expected<std::optional<std::int64_t>, http::Response> log_tail_of(const http::Request& req) {
  // Two layers come back: the outer error is a finished response for the caller to send, while an
  // empty inner value means that no tail was asked for.
  auto tail = parse_log_tail_query(req.query);
  if (!tail) return unexpected(http::query_rejection(tail.error().to_string()));
  return *tail;
}

// A list of records read without their logs, answered with each log read as it is sent.
http::Response records_list(const AppState& state, const http::Request& req,
                            const std::function<Expected<std::vector<ExecutionRecord>, db::DbError>()>& read) {
  // The query is checked before `read` runs, so a refused log_tail costs no database read.
  auto tail = log_tail_of(req);
  if (!tail) return std::move(tail).error();
  // `read` is called here and not kept, which is why callers may capture the request and state by
  // reference.
  auto found = read();
  if (!found) return from_db_error(found.error()).into_response();
  // The ids are taken in a statement of their own, before the records are moved into the envelope.
  // Within the call below the order of evaluating the arguments is not fixed, and the list could
  // already be empty.
  auto ids = ids_of(*found);
  return records_answer(state.db, json::encode(ApiResponse<std::vector<ExecutionRecord>>::ok(std::move(*found))),
                        std::move(ids), *tail);
}

}  // namespace execution_impl

namespace execution {

Expected<StartedExecution, http::AppError> start_todo_execution(const Engine& engine, RunTodoExecutionRequest request) {
  StartResult started = engine.start(std::move(request));
  // A missing record id is what counts as a failed start, and the client gets a fixed text without
  // a cause.
  if (!started.record_id) return unexpected(http::AppError::Internal("Failed to start execution"));
  return StartedExecution{*started.record_id, std::move(started.task_id)};
}

// None, 0 and -3 all become page 1; 7 stays 7. There is no upper bound.
std::int64_t normalize_page(std::optional<std::int64_t> page) { return std::max<std::int64_t>(page.value_or(1), 1); }

// None becomes 10, 0 becomes 1 and 500 becomes 100.
std::int64_t normalize_limit(std::optional<std::int64_t> limit) {
  return std::clamp<std::int64_t>(limit.value_or(10), 1, 100);
}

http::Response execute_handler(const AppState& state, http::Request& req) {
  return execution_impl::with_body<ExecuteRequest>(state, req, execution_impl::execute);
}

http::Response stop_execution_handler(const AppState& state, http::Request& req) {
  return execution_impl::with_body<StopExecutionRequest>(state, req, execution_impl::stop);
}

http::Response force_fail_execution_handler(const AppState& state, http::Request& req) {
  return execution_impl::with_body<ForceFailRequest>(state, req, execution_impl::force_fail);
}

http::Response resume_execution_handler(const AppState& state, http::Request& req) {
  // The id is checked before the body is read, so a request with both wrong is answered for its
  // id.
  auto id = req.param_i64("id");
  if (!id) return std::move(id).error();
  return execution_impl::with_body<ResumeExecutionRequest>(
      state, req, [id = *id](const AppState& s, const ResumeExecutionRequest& body) {
        return execution_impl::resume(s, id, body);
      });
}

http::Response get_execution_records(const AppState& state, http::Request& req) {
  auto query = parse_todo_id_query(req.query);
  if (!query) return http::query_rejection(query.error().to_string());
  auto tail = execution_impl::log_tail_of(req);
  if (!tail) return std::move(tail).error();
  // The answer reports these adjusted values: a parsed page 0 with limit 500 is read and returned
  // as page 1 with limit 100.
  const std::int64_t page = normalize_page(query->page);
  const std::int64_t limit = normalize_limit(query->limit);
  auto found =
      db::get_execution_records(*state.db, query->todo_id, page, limit, query->status, db::RecordLogs::left_out);
  if (!found) return from_db_error(found.error()).into_response();
  ExecutionRecordsPage out;
  out.records = std::move(found->first);
  out.total = static_cast<std::int64_t>(found->second);
  out.page = page;
  out.limit = limit;
  auto ids = execution_impl::ids_of(out.records);
  return records_answer(state.db, json::encode(ApiResponse<ExecutionRecordsPage>::ok(std::move(out))), std::move(ids),
                        *tail);
}

http::Response get_execution_record(const AppState& state, http::Request& req) {
  auto id = req.param_i64("id");
  if (!id) return std::move(id).error();
  auto tail = execution_impl::log_tail_of(req);
  if (!tail) return std::move(tail).error();
  auto record = db::get_execution_record(*state.db, *id, db::RecordLogs::left_out);
  if (!record) return from_db_error(record.error()).into_response();
  // The outer value tells whether the read worked, the inner one whether there was a row; only the
  // second case is NotFound.
  if (!*record) return http::AppError::NotFound().into_response();
  // Copied out first, because the record is moved into the envelope in the next statement.
  const std::int64_t record_id = (*record)->id;
  return records_answer(state.db, json::encode(ApiResponse<ExecutionRecord>::ok(std::move(**record))), {record_id},
                        *tail);
}

http::Response get_execution_records_by_session(const AppState& state, http::Request& req) {
  return execution_impl::records_list(state, req, [&] {
    return db::get_execution_records_by_session(*state.db, std::string(req.param("session_id")),
                                                db::RecordLogs::left_out);
  });
}

http::Response get_running_execution_records_handler(const AppState& state, http::Request& req) {
  return execution_impl::records_list(
      state, req, [&] { return db::get_running_execution_records(*state.db, db::RecordLogs::left_out); });
}

http::Response get_running_todos(const AppState& state, http::Request&) {
  return execution_impl::from_db(db::get_running_todos(*state.db));
}

}  // namespace execution

void add_execution_routes(http::Router& router, const AppState& state) {
  using Fn = http::Response (*)(const AppState&, http::Request&);
  // The outer lambda borrows `state` only during this call; each handler it returns owns a copy,
  // so the caller's AppState object need not outlive the router.
  const auto bind = [&state](Fn fn) { return [state, fn](http::Request& req) { return fn(state, req); }; };
  router.get("/xyz/execution-records", bind(execution::get_execution_records));
  // "running" would also fit the {id} pattern below; the fixed path is registered first.
  router.get("/xyz/execution-records/running", bind(execution::get_running_execution_records_handler));
  router.get("/xyz/execution-records/session/{session_id}", bind(execution::get_execution_records_by_session));
  router.get("/xyz/execution-records/{id}", bind(execution::get_execution_record));
  router.post("/xyz/execution-records/{id}/resume", bind(execution::resume_execution_handler));
  router.post("/xyz/execute", bind(execution::execute_handler));
  router.post("/xyz/execute/stop", bind(execution::stop_execution_handler));
  router.post("/xyz/execute/force-fail", bind(execution::force_fail_execution_handler));
  router.get("/xyz/running-todos", bind(execution::get_running_todos));
}

}  // namespace zub::handlers
