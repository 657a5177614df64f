// The todo-template routes: list, create, edit, delete and copy templates. Built-in templates
// (is_system) are only listed and copied; a copy is always a user template. Stateless; each
// handler runs on its request's worker.
#pragma once

#include <cstdint>
#include <vector>

#include "common/expected.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"
#include "models/api_response.hpp"
#include "models/requests.hpp"
#include "models/todo.hpp"

namespace zub::handlers {

namespace todo_template {

// Every template by sort_order (unset first), then id.
Expected<std::vector<TodoTemplate>, http::AppError> get_templates(const AppState& state);
// A user template with the title and category trimmed ("Title is required", then "Category is
// required"), prompt and sort_order as sent; answered as read back.
Expected<TodoTemplate, http::AppError> create_template(const AppState& state, const CreateTemplateRequest& request);
// Replaces the given fields as sent on a user template; a missing id is NotFound, a built-in one
// BadRequest "Cannot modify system template". An unset sort_order becomes 0 unless one is sent.
Expected<TodoTemplate, http::AppError> update_template(const AppState& state, std::int64_t id,
                                                       const UpdateTemplateRequest& request);
// Deletes a user template; a missing id is NotFound, a built-in one BadRequest "Cannot delete
// system template".
Expected<Nothing, http::AppError> delete_template(const AppState& state, std::int64_t id);
// A user template titled "{title} (副本)" with the source's prompt, category and sort_order.
Expected<TodoTemplate, http::AppError> copy_template(const AppState& state, std::int64_t id);

}  // namespace todo_template

// GET and POST "/xyz/todo-templates", PUT and DELETE "/xyz/todo-templates/{id}", POST
// "/xyz/todo-templates/{id}/copy".
void add_todo_template_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
