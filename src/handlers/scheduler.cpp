#include "handlers/scheduler.hpp"

#include <utility>

#include "common/log.hpp"
#include "db/todo.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace scheduler {

Expected<Todo, http::AppError> update_scheduler(const AppState& state, std::int64_t id,
                                                const UpdateSchedulerRequest& body) {
  auto applied = state.scheduler->apply_schedule(id, body.scheduler_enabled, body.scheduler_config);
  if (!applied) {
    ZLOG_ERROR("zub::handlers::scheduler", "Failed to upsert scheduled task for todo {}: {}", id, applied.error());
    return unexpected(http::AppError::Internal("Failed to upsert scheduled task: " + applied.error()));
  }
  if (auto r = db::update_todo_scheduler(*state.db, id, body.scheduler_enabled, body.scheduler_config); !r) {
    return unexpected(from_db_error(r.error()));
  }
  return state.require_todo(id);
}

Expected<std::vector<Todo>, http::AppError> get_scheduler_todos(const AppState& state) {
  // The database error is turned into an AppError before the macro returns it, because the macro
  // hands on the error as it is.
  ZUB_ASSIGN_OR_RETURN(auto todos, db::get_scheduler_todos(*state.db).transform_error(from_db_error));
  return todos;
}

}  // namespace scheduler

void add_scheduler_routes(http::Router& router, const AppState& state) {
  router.put("/xyz/todos/{id}/scheduler", [state](http::Request& req) {
    auto id = req.param_i64("id");
    // This error is already a finished response, while the body's error below still has to be
    // turned into one.
    if (!id) return std::move(id).error();
    auto body = http::ApiJson<UpdateSchedulerRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(scheduler::update_scheduler(state, *id, body->value));
  });
  router.get("/xyz/scheduler/todos",
             [state](http::Request&) { return http::respond(scheduler::get_scheduler_todos(state)); });
}

}  // namespace zub::handlers
