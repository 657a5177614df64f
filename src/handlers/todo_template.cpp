#include "handlers/todo_template.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "db/todo_template.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace todo_template_impl {

// The template as read back after a write; a row that is gone gives Internal `missing_text`.
Expected<TodoTemplate, http::AppError> read_back(const AppState& state, std::int64_t id, const char* missing_text) {
  // Two layers are unwrapped: the macro returns early on a database error, then the optional tells
  // whether the row exists. A missing row is Internal here because the caller has just written
  // that id.
  ZUB_ASSIGN_OR_RETURN(auto row, db::get_template_by_id(*state.db, id).transform_error(from_db_error));
  if (!row) return unexpected(http::AppError::Internal(missing_text));
  return std::move(*row);
}

// The stored template, or NotFound.
Expected<TodoTemplate, http::AppError> existing(const AppState& state, std::int64_t id) {
  // The same lookup as read_back, but here the id comes from the client, so a missing row is
  // NotFound.
  ZUB_ASSIGN_OR_RETURN(auto row, db::get_template_by_id(*state.db, id).transform_error(from_db_error));
  if (!row) return unexpected(http::AppError::NotFound());
  return std::move(*row);
}

}  // namespace todo_template_impl

namespace todo_template {

Expected<std::vector<TodoTemplate>, http::AppError> get_templates(const AppState& state) {
  ZUB_ASSIGN_OR_RETURN(auto rows, db::get_templates(*state.db).transform_error(from_db_error));
  return rows;
}

Expected<TodoTemplate, http::AppError> create_template(const AppState& state, const CreateTemplateRequest& request) {
  // The title is checked before the category, so a request with both blank is told only about the
  // title. The prompt is neither trimmed nor checked.
  std::string title(text::trim(request.title));
  if (title.empty()) return unexpected(http::AppError::BadRequest("Title is required"));
  std::string category(text::trim(request.category));
  if (category.empty()) return unexpected(http::AppError::BadRequest("Category is required"));
  ZUB_ASSIGN_OR_RETURN(auto id,
                       db::create_template(*state.db, title, request.prompt, category, request.sort_order, false)
                           .transform_error(from_db_error));
  return todo_template_impl::read_back(state, id, "Failed to get created template");
}

Expected<TodoTemplate, http::AppError> update_template(const AppState& state, std::int64_t id,
                                                       const UpdateTemplateRequest& request) {
  auto current = todo_template_impl::existing(state, id);
  if (!current) return current;
  // This check needs the loaded row and comes before the write, so a built-in template stays
  // unchanged whatever fields are sent.
  if (current->is_system) return unexpected(http::AppError::BadRequest("Cannot modify system template"));
  // Values are taken as sent, empty texts included; the view's sort_order (0 for unset) is kept
  // when none is sent.
  auto r = db::update_template(
      *state.db, id, request.title.value_or(current->title), request.prompt ? request.prompt : current->prompt,
      request.category.value_or(current->category), request.sort_order.value_or(current->sort_order));
  if (!r) return unexpected(from_db_error(r.error()));
  return todo_template_impl::read_back(state, id, "Failed to get updated template");
}

Expected<Nothing, http::AppError> delete_template(const AppState& state, std::int64_t id) {
  // The macro unwraps the row because this function answers Nothing and cannot return the lookup's
  // result as it is, as update_template does.
  ZUB_ASSIGN_OR_RETURN(auto current, todo_template_impl::existing(state, id));
  if (current.is_system) return unexpected(http::AppError::BadRequest("Cannot delete system template"));
  if (auto r = db::delete_template(*state.db, id); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

Expected<TodoTemplate, http::AppError> copy_template(const AppState& state, std::int64_t id) {
  auto source = todo_template_impl::existing(state, id);
  if (!source) return source;
  // There is no is_system check, unlike edit and delete: copying a built-in template gives a
  // version that can be edited, as the closing false makes the new row a user template. The suffix
  // is added each time, so a copy of "Plan (副本)" is titled "Plan (副本) (副本)".
  auto new_id = db::create_template(*state.db, source->title + " (副本)", source->prompt, source->category,
                                    source->sort_order, false);
  if (!new_id) return unexpected(from_db_error(new_id.error()));
  return todo_template_impl::read_back(state, *new_id, "Failed to get copied template");
}

}  // namespace todo_template

// Each handler captures its own copy of AppState, so it does not need the caller's reference to
// outlive this call.
void add_todo_template_routes(http::Router& router, const AppState& state) {
  router.get("/xyz/todo-templates",
             [state](http::Request&) { return http::respond(todo_template::get_templates(state)); });
  router.post("/xyz/todo-templates", [state](http::Request& req) {
    auto body = http::ApiJson<CreateTemplateRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(todo_template::create_template(state, body->value));
  });
  router.put("/xyz/todo-templates/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    auto body = http::ApiJson<UpdateTemplateRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(todo_template::update_template(state, *id, body->value));
  });
  router.del("/xyz/todo-templates/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    return http::respond(todo_template::delete_template(state, *id));
  });
  // A copy takes all its fields from the stored source, so no body is read.
  router.post("/xyz/todo-templates/{id}/copy", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    return http::respond(todo_template::copy_template(state, *id));
  });
}

}  // namespace zub::handlers
