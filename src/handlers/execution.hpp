// The execution routes: start, stop, force-fail and resume an execution, and read the stored
// execution records and running todos. Handlers block on the database and the engine's start,
// so they run on the worker pool; they keep no state between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "engine/executor_service.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace zub::handlers {

// The body of POST "/xyz/execute/stop"; also read from the array form [record_id].
struct StopExecutionRequest {
  std::int64_t record_id = 0;
};

// The body of POST "/xyz/execute/force-fail"; also read from the array form [record_id].
struct ForceFailRequest {
  std::int64_t record_id = 0;
};

// The body of POST "/xyz/execution-records/{id}/resume"; required, so a client without a
// message sends {}. Also read from the array form [message].
struct ResumeExecutionRequest {
  std::optional<std::string> message;
};

// The answer of the two routes that start an execution.
struct StartedExecution {
  std::int64_t record_id = 0;
  std::string task_id;
};

namespace execution {

// Hands the request to the engine and returns once the run task is started. No record
// created: Internal "Failed to start execution".
Expected<StartedExecution, http::AppError> start_todo_execution(const Engine& engine, RunTodoExecutionRequest request);

// POST "/xyz/execute": an ExecuteRequest body; the todo's own prompt unless the message has
// words in it.
http::Response execute_handler(const AppState& state, http::Request& req);
// POST "/xyz/execute/stop": signals the record's task and marks the record failed while it is
// still running; the todo is left to the run task.
http::Response stop_execution_handler(const AppState& state, http::Request& req);
// POST "/xyz/execute/force-fail": signals the task when the record names one and marks the
// record failed whatever happened meanwhile.
http::Response force_fail_execution_handler(const AppState& state, http::Request& req);
// POST "/xyz/execution-records/{id}/resume": a new execution continuing the agent session of an
// ended record; the old record is not changed.
http::Response resume_execution_handler(const AppState& state, http::Request& req);

// GET "/xyz/execution-records?todo_id=&page=&limit=": one page of a todo's records.
http::Response get_execution_records(const AppState& state, http::Request& req);
// GET "/xyz/execution-records/{id}".
http::Response get_execution_record(const AppState& state, http::Request& req);
// GET "/xyz/execution-records/session/{session_id}": oldest first.
http::Response get_execution_records_by_session(const AppState& state, http::Request& req);
// GET "/xyz/execution-records/running": the records stored as running, newest first.
http::Response get_running_execution_records_handler(const AppState& state, http::Request& req);
// GET "/xyz/running-todos": live todos stored as running with a task id.
http::Response get_running_todos(const AppState& state, http::Request& req);

// Page and limit as the paged list uses them: page at least 1 (default 1), limit 1..100
// (default 10).
std::int64_t normalize_page(std::optional<std::int64_t> page);
std::int64_t normalize_limit(std::optional<std::int64_t> limit);

}  // namespace execution

// Registers the execution routes above with `state` bound to each.
void add_execution_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::StopExecutionRequest> {
  static constexpr std::string_view name = "StopExecutionRequest";
  static constexpr auto fields = std::make_tuple(field("record_id", &zub::handlers::StopExecutionRequest::record_id));
};

template <>
struct zub::json::Describe<zub::handlers::ForceFailRequest> {
  static constexpr std::string_view name = "ForceFailRequest";
  static constexpr auto fields = std::make_tuple(field("record_id", &zub::handlers::ForceFailRequest::record_id));
};

template <>
struct zub::json::Describe<zub::handlers::ResumeExecutionRequest> {
  static constexpr std::string_view name = "ResumeExecutionRequest";
  static constexpr auto fields = std::make_tuple(field("message", &zub::handlers::ResumeExecutionRequest::message));
};

template <>
struct zub::json::Describe<zub::handlers::StartedExecution> {
  static constexpr std::string_view name = "StartedExecution";
  static constexpr auto fields = std::make_tuple(field("record_id", &zub::handlers::StartedExecution::record_id),
                                                 field("task_id", &zub::handlers::StartedExecution::task_id));
};
