#include "handlers/todo.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/cron.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "db/sqlite.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"
#include "http/body.hpp"
#include "http/compression.hpp"

namespace zub::handlers {

namespace todo_impl {

// Reads the path id, then the JSON body, and runs `f(id, body)`; the first refusal is the answer.
template <class Body, class F>
http::Response with_id_and_body(http::Request& req, F&& f) {
  auto id = req.param_i64("id");
  if (!id) return std::move(id).error();
  auto body = http::ApiJson<Body>::from_request(req);
  if (!body) return body.error().into_response();
  return http::respond(f(*id, body->value));
}

// Every live todo in the answer's envelope, written as the rows are read, and kept in the
// state's cache (as read when `writes` ended writes were counted) when it is not too large.
Expected<std::string, http::Response> write_list(const AppState& state, std::uint64_t writes) {
  // The list itself is never held. Room for a little more than the last answer is made first, so
  // that the text is not copied as it grows (room left unused is never touched, so it costs no
  // memory).
  static std::atomic<std::size_t> last_size{0};
  std::string body;
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  body.reserve(expected + expected / 4);
  json::Writer w(body);
  w.raw("{\"code\":0,\"data\":[");
  bool first = true;
  std::string next_run;  // the earliest next run listed (the texts order as the times do)
  auto listed = db::for_each_todo(*state.db, [&](Todo&& todo) {
    if (!first) w.raw(",");
    first = false;
    json::Codec<Todo>::write(w, todo);
    if (const auto& next = todo.scheduler_next_run_at; next && (next_run.empty() || *next < next_run)) next_run = *next;
  });
  if (!listed) return unexpected(from_db_error(listed.error()).into_response());
  w.raw("],\"message\":\"ok\"}");
  last_size.store(body.size(), std::memory_order_relaxed);
  if (body.size() <= TodoListCache::kMaxBody) {
    TodoListCache& cache = *state.todo_list_cache;
    MutexLock lock(cache.mutex);
    cache.valid = true;
    cache.writes = writes;
    cache.next_run = std::move(next_run);
    cache.body = body;
    cache.gzip_body.clear();
  }
  return body;
}

// The list's answer with a body that is already its gzip stream.
http::Response gzip_answer(std::string compressed) {
  auto r = http::Response::json(200, std::move(compressed));
  http::mark_gzip(r);
  return r;
}

// True while the kept answer may be served for a list read after `writes` ended writes.
bool kept_answer_holds(const TodoListCache& cache, std::uint64_t writes) REQUIRES(cache.mutex) {
  return cache.valid && cache.writes == writes && (cache.next_run.empty() || utc_timestamp() < cache.next_run);
}

// The kept answer as it is, or pass_to_pool when it does not hold (or its gzip stream is not
// made yet).
http::Response kept_answer(const TodoListCache& cache, std::uint64_t writes, bool gzip) REQUIRES(cache.mutex) {
  if (!kept_answer_holds(cache, writes)) return http::Response::pass_to_pool();
  if (!gzip) return http::Response::json(200, std::string(cache.body));
  if (!cache.gzip_body.empty()) return gzip_answer(std::string(cache.gzip_body));
  return http::Response::pass_to_pool();
}

}  // namespace todo_impl

namespace todo {

Expected<Todo, http::AppError> create_todo(const AppState& state, const CreateTodoRequest& request) {
  std::string title(text::trim(request.title));
  if (title.empty()) return unexpected(http::AppError::BadRequest("Title is required"));
  const std::string now = utc_timestamp();
  std::string prompt(text::trim(request.prompt));
  if (prompt.empty()) prompt = title;
  const std::string executor = request.executor.value_or("claudecode");

  auto id = db::create_todo(*state.db, title, prompt);
  if (!id) return unexpected(from_db_error(id.error()));
  if (request.executor) {
    // The row keeps "claudecode" when this write fails; the todo itself is made.
    if (auto r = db::update_todo_executor(*state.db, *id, *request.executor); !r) {
      ZLOG_WARN("zub::handlers::todo", "Failed to update executor for todo {}: {}", *id, r.error().to_string());
    }
  }
  for (auto tag_id : request.tag_ids) {
    if (auto r = db::add_todo_tag(*state.db, *id, tag_id); !r) return unexpected(from_db_error(r.error()));
  }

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
  TodoListCache& cache = *state.todo_list_cache;
  // Read before the list: a write that ends after this makes the kept answer stale.
  const std::uint64_t writes = db::ended_writes();
  std::string body;
  if (at_once) {
    // Only the kept answer, as it is, and only when nobody holds the cache.
    if (!cache.mutex.try_lock()) return http::Response::pass_to_pool();
    std::unique_lock<std::mutex> lock(cache.mutex.native(), std::adopt_lock);
    return todo_impl::kept_answer(cache, writes, gzip);
  }
  {
    MutexLock lock(cache.mutex);
    if (todo_impl::kept_answer_holds(cache, writes)) {
      if (!gzip) return http::Response::json(200, std::string(cache.body));
      if (!cache.gzip_body.empty()) return todo_impl::gzip_answer(std::string(cache.gzip_body));
      body = cache.body;
    }
  }
  if (body.empty()) {
    auto listed = todo_impl::write_list(state, writes);
    if (!listed) return std::move(listed).error();
    body = std::move(*listed);
  }
  if (!gzip) return http::Response::json(200, std::move(body));
  auto compressed = http::gzip_compress(body);
  if (!compressed) return http::Response::json(200, std::move(body));  // the server tries once more
  {
    MutexLock lock(cache.mutex);
    if (cache.valid && cache.writes == writes && cache.body == body) cache.gzip_body = *compressed;
  }
  return todo_impl::gzip_answer(std::move(*compressed));
}

Expected<Todo, http::AppError> get_todo(const AppState& state, std::int64_t id) { return state.require_todo(id); }

Expected<Todo, http::AppError> update_todo(const AppState& state, std::int64_t id, const UpdateTodoRequest& request) {
  auto current = state.require_todo(id);
  if (!current) return current;

  // The title is taken as sent, an empty one included; the prompt is trimmed and falls back on it.
  std::string title = request.title.value_or(current->title);
  std::string prompt = current->prompt;
  if (request.prompt) {
    prompt = std::string(text::trim(*request.prompt));
    if (prompt.empty()) prompt = title;
  }
  const TodoStatus status = request.status.value_or(current->status);
  const std::optional<std::string> executor = request.executor ? request.executor : current->executor;
  const std::optional<std::string> workspace = request.workspace ? request.workspace : current->workspace;
  const bool worktree_enabled = request.worktree_enabled.value_or(current->worktree_enabled);

  // An empty cron text counts as not given, so it leaves the stored one in place.
  std::optional<std::string> scheduler_config;
  if (request.scheduler_config && !request.scheduler_config->empty()) {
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
