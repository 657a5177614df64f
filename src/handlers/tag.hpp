// The tag routes: list, create and delete tags. Which tags a todo carries is set by the todo
// routes. Stateless; every handler runs on its own request's worker.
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

namespace tag {

// Every tag, by name in byte order.
Expected<std::vector<Tag>, http::AppError> get_tags(const AppState& state);
// A tag with the trimmed name and the colour as sent; a blank name gives BadRequest
// "Tag name is required", a name in use the database's unique-constraint error (Internal).
Expected<Tag, http::AppError> create_tag(const AppState& state, const CreateTagRequest& request);
// Deletes the tag and its links to todos; a missing id is no error.
Expected<Nothing, http::AppError> delete_tag(const AppState& state, std::int64_t id);

}  // namespace tag

// GET and POST "/xyz/tags", DELETE "/xyz/tags/{id}".
void add_tag_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
