// The scheduler routes: set, change or clear a todo's cron schedule (the live job and the stored
// columns), and list the todos with a stored schedule. Plain functions; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "common/expected.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"
#include "models/requests.hpp"
#include "models/todo.hpp"
#include "scheduler/todo_scheduler.hpp"

namespace zub::handlers {

namespace scheduler {

// PUT /xyz/todos/{id}/scheduler: the job first (an upsert refused is Internal "Failed to
// upsert scheduled task: {}" and nothing is stored), then the two columns, then the todo as
// stored (NotFound for a missing or soft-deleted todo).
Expected<Todo, http::AppError> update_scheduler(const AppState& state, std::int64_t id,
                                                const UpdateSchedulerRequest& body);

// GET /xyz/scheduler/todos: the live todos with scheduler_enabled and a scheduler_config.
Expected<std::vector<Todo>, http::AppError> get_scheduler_todos(const AppState& state);

}  // namespace scheduler

void add_scheduler_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
