#include "handlers/todo.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/cron.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"
#include "handlers/todo_list.hpp"
#include "http/body.hpp"
#include "http/compression.hpp"

namespace zub::handlers {

namespace todo_impl {

// Reads the path id, then the JSON body, and runs `f(id, body)`; the first refusal is the answer.
template <class Body, class F>
http::Response with_id_and_body(http::Request& req, F&& f) {
  // The id comes first, so a bad one is answered without the body being parsed. `f` has run by the
  // time this returns, so callers may pass a lambda that captures by reference.
  auto id = req.param_i64("id");
  if (!id) return std::move(id).error();
  auto body = http::ApiJson<Body>::from_request(req);
  if (!body) return body.error().into_response();
  return http::respond(f(*id, body->value));
}

}  // namespace todo_impl

namespace todo {

Expected<Todo, http::AppError> create_todo(const AppState& state, const CreateTodoRequest& request) {
  std::string title(text::trim(request.title));
  if (title.empty()) return unexpected(http::AppError::BadRequest("Title is required"));
  const std::string now = utc_timestamp();
  // Both texts are trimmed before the test for empty: the title " Ship " with a prompt of blanks
  // stores "Ship" for both.
  std::string prompt(text::trim(request.prompt));
  if (prompt.empty()) prompt = title;
  const std::string executor = request.executor.value_or("claudecode");

  // The todo and its tag links in one transaction: a missing tag fails the whole create.
  auto id = db::create_todo(*state.db, title, prompt, executor, request.tag_ids);
  if (!id) return unexpected(from_db_error(id.error()));

  Todo todo;
  todo.id = *id;
  todo.title = std::move(title);
  todo.prompt = std::move(prompt);
  todo.status = TodoStatus::pending;
  todo.created_at = now;
  todo.updated_at = now;
  todo.tag_ids = request.tag_ids;
  todo.executor = executor;
  return todo;
}

http::Response list_todos(const AppState& state, bool gzip, bool at_once) {
  return state.todo_list_cache->answer(*state.db, gzip, at_once);
}

Expected<Todo, http::AppError> get_todo(const AppState& state, std::int64_t id) { return state.require_todo(id); }

Expected<Todo, http::AppError> update_todo(const AppState& state, std::int64_t id, const UpdateTodoRequest& request) {
  auto current = state.require_todo(id);
  if (!current) return current;

  // The title is taken as sent, an empty one included; the prompt is trimmed and falls back on it.
  std::string title = request.title.value_or(current->title);
  std::string prompt = current->prompt;
  // A prompt not sent is kept even when the title changes. A blank one takes the merged title:
  // title "New" with prompt "  " gives the prompt "New", not the stored title.
  if (request.prompt) {
    prompt = std::string(text::trim(*request.prompt));
    if (prompt.empty()) prompt = title;
  }
  const TodoStatus status = request.status.value_or(current->status);
  // An empty optional means keep, so an edit can replace the executor or workspace but does not
  // return a set one to unset.
  const std::optional<std::string> executor = request.executor ? request.executor : current->executor;
  const std::optional<std::string> workspace = request.workspace ? request.workspace : current->workspace;
  const bool worktree_enabled = request.worktree_enabled.value_or(current->worktree_enabled);

  // An empty cron text counts as not given, so it leaves the stored one in place.
  std::optional<std::string> scheduler_config;
  if (request.scheduler_config && !request.scheduler_config->empty()) {
    // Checked before the write, so a refused expression changes no field, not even a title sent
    // along with it.
    if (auto ok = cron::validate_cron_expression(*request.scheduler_config); !ok) {
      return unexpected(http::AppError::BadRequest(std::move(ok).error()));
    }
    scheduler_config = request.scheduler_config;
  }

  auto r = db::update_todo_full(*state.db, id, title, prompt, status, executor, request.scheduler_enabled,
                                scheduler_config, workspace, worktree_enabled);
  if (!r) return unexpected(from_db_error(r.error()));
  return state.require_todo(id);
}

Expected<Nothing, http::AppError> delete_todo(const AppState& state, std::int64_t id) {
  if (auto r = db::delete_todo(*state.db, id); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

Expected<Todo, http::AppError> force_update_todo_status(const AppState& state, std::int64_t id,
                                                        const UpdateTodoRequest& request) {
  // Without a status nothing is written and the call is a plain read; other fields in the body,
  // such as a title, are ignored.
  if (request.status) {
    if (auto r = db::force_update_todo_status(*state.db, id, *request.status); !r) {
      return unexpected(from_db_error(r.error()));
    }
  }
  return state.require_todo(id);
}

Expected<Nothing, http::AppError> update_todo_tags(const AppState& state, std::int64_t id,
                                                   const UpdateTagsRequest& request) {
  if (auto r = db::set_todo_tags(*state.db, id, request.tag_ids); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

}  // namespace todo

void add_todo_routes(http::Router& router, const AppState& state) {
  using todo_impl::with_id_and_body;
  // The list may be tried first with req.at_once set; if the kept answer cannot be given without
  // waiting, list_todos passes the request to the pool. The lambda must therefore bear being run
  // again for the same request.
  router.get(
      "/xyz/todos",
      [state](http::Request& req) { return todo::list_todos(state, http::request_accepts_gzip(req), req.at_once); },
      http::Blocking::at_once_first);
  router.post("/xyz/todos", [state](http::Request& req) {
    auto body = http::ApiJson<CreateTodoRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(todo::create_todo(state, body->value));
  });
  router.get("/xyz/todos/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    return http::respond(todo::get_todo(state, *id));
  });
  router.put("/xyz/todos/{id}", [state](http::Request& req) {
    return with_id_and_body<UpdateTodoRequest>(
        req, [&](std::int64_t id, const UpdateTodoRequest& body) { return todo::update_todo(state, id, body); });
  });
  router.del("/xyz/todos/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    return http::respond(todo::delete_todo(state, *id));
  });
  router.put("/xyz/todos/{id}/force-status", [state](http::Request& req) {
    return with_id_and_body<UpdateTodoRequest>(req, [&](std::int64_t id, const UpdateTodoRequest& body) {
      return todo::force_update_todo_status(state, id, body);
    });
  });
  router.put("/xyz/todos/{id}/tags", [state](http::Request& req) {
    return with_id_and_body<UpdateTagsRequest>(
        req, [&](std::int64_t id, const UpdateTagsRequest& body) { return todo::update_todo_tags(state, id, body); });
  });
}

}  // namespace zub::handlers
