// The todo routes: create, list and read todos, edit them (with a check of a given cron text),
// soft-delete them, overwrite their status and replace their tags. None of them touches the
// scheduler's live jobs or a running execution. Stateless; each handler runs on its request's worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"
#include "models/api_response.hpp"
#include "models/requests.hpp"
#include "models/todo.hpp"

namespace zub::handlers {

namespace todo {

// Creates a pending todo: the title trimmed (blank gives BadRequest "Title is required"), the
// prompt trimmed or else the title, the executor as sent or "claudecode", then one link per tag
// id. The answer is built from the request (tag_ids as sent). A failed link ends the request with
// the database error and keeps the todo and the links made before it.
Expected<Todo, http::AppError> create_todo(const AppState& state, const CreateTodoRequest& request);
// The answer of GET /xyz/todos: the envelope of every live todo, or the kept one while it holds
// (AppState::todo_list_cache, see TodoListCache::answer for `gzip` and `at_once`).
http::Response list_todos(const AppState& state, bool gzip = false, bool at_once = false);
// The live todo, or NotFound.
Expected<Todo, http::AppError> get_todo(const AppState& state, std::int64_t id);
// Merges the given fields into the live todo (NotFound otherwise) and answers it as read back.
// A non-empty scheduler_config must pass cron::validate_cron_expression; an empty one is ignored.
Expected<Todo, http::AppError> update_todo(const AppState& state, std::int64_t id, const UpdateTodoRequest& request);
// Soft delete; an id without a row gives Internal "None of the records are updated".
Expected<Nothing, http::AppError> delete_todo(const AppState& state, std::int64_t id);
// Writes only the status (when given), then answers the live todo.
Expected<Todo, http::AppError> force_update_todo_status(const AppState& state, std::int64_t id,
                                                        const UpdateTodoRequest& request);
// Replaces every tag link of the todo in one transaction; on failure the old links stay.
Expected<Nothing, http::AppError> update_todo_tags(const AppState& state, std::int64_t id,
                                                   const UpdateTagsRequest& request);

}  // namespace todo

// POST and GET "/xyz/todos"; GET, PUT and DELETE "/xyz/todos/{id}"; PUT "/xyz/todos/{id}/force-status"
// and "/xyz/todos/{id}/tags".
void add_todo_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
