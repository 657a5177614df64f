#include "handlers/todo_list.hpp"

#include <exception>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/todo.hpp"
#include "handlers/app_state.hpp"
#include "http/compression.hpp"
#include "models/todo.hpp"

namespace zub::handlers {

// One built list: never changed once made, shared by the answers that send it.
struct TodoListCache::Kept {
  std::optional<std::int64_t> mark;  // the change mark read before the list; none: never served again
  std::string next_run;              // the earliest scheduler_next_run_at listed, or empty
  std::shared_ptr<const std::string> body;
  bool gzip_made = false;                        // compressed (or tried: a failure leaves gzip_body null)
  std::shared_ptr<const std::string> gzip_body;  // the gzip stream of body
};

// A reader waiting for the next build: its answer comes either before or after the server asks
// for it, whichever is last hands it over.
struct TodoListCache::Waiter {
  explicit Waiter(bool g) : gzip(g) {}
  const bool gzip;
  Mutex mutex;
  std::optional<http::Response> answer GUARDED_BY(mutex);
  http::Response::Reply reply GUARDED_BY(mutex);

  void give(http::Response r) {
    MutexLock lock(mutex);
    if (!reply) {
      answer = std::move(r);
      return;
    }
    auto to = std::move(reply);
    lock.unlock();
    to(std::move(r));
  }
  void wait_with(http::Response::Reply to) {
    MutexLock lock(mutex);
    if (!answer) {
      reply = std::move(to);
      return;
    }
    auto r = std::move(*answer);
    lock.unlock();
    to(std::move(r));
  }
};

namespace todo_list_impl {

// Every live todo in the answer's envelope, written as the rows are read; `next_run` gets the
// earliest next run listed. Room for a little more than the last answer is made first, so that
// the text is not copied as it grows (room left unused is never touched, so it costs no memory).
Expected<std::string, http::Response> write_list(db::Database& db, std::size_t last_size, std::string& next_run) {
  std::string body;
  body.reserve(last_size + last_size / 4);
  json::Writer w(body);
  w.raw("{\"code\":0,\"data\":[");
  bool first = true;
  auto listed = db::for_each_todo(db, [&](Todo&& todo) {
    if (!first) w.raw(",");
    first = false;
    json::Codec<Todo>::write(w, todo);
    // Time stamps of one form order as texts as they do as times.
    if (const auto& next = todo.scheduler_next_run_at; next && (next_run.empty() || *next < next_run)) next_run = *next;
  });
  if (!listed) return unexpected(from_db_error(listed.error()).into_response());
  w.raw("],\"message\":\"ok\"}");
  return body;
}

// The answer with a built list: its gzip stream when asked for and made, else the list itself
// (which the server then tries to compress once more).
http::Response respond_with(const std::shared_ptr<const std::string>& body,
                            const std::shared_ptr<const std::string>& gzip_body, bool gzip) {
  if (gzip && gzip_body) {
    auto r = http::Response::json(200, gzip_body);
    http::mark_gzip(r);
    return r;
  }
  return http::Response::json(200, body);
}

}  // namespace todo_list_impl

std::shared_ptr<TodoListCache> make_todo_list_cache() { return std::make_shared<TodoListCache>(); }

std::shared_ptr<const TodoListCache::Kept> TodoListCache::kept_for(const std::optional<std::int64_t>& mark, bool gzip) {
  const auto& k = kept_;
  if (!k || !mark || k->mark != mark || (gzip && !k->gzip_made)) return nullptr;
  if (!k->next_run.empty() && utc_timestamp() >= k->next_run) return nullptr;
  return k;
}

http::Response TodoListCache::answer(db::Database& db, bool gzip, bool at_once) {
  // Read before the kept answer is looked at: a write that ends after this is not owed to this
  // request.
  auto read = db::todo_list_mark(db, at_once);
  std::optional<std::int64_t> mark;
  if (read) mark = *read;
  if (at_once) {
    // Only the kept answer, and only when nothing had to wait.
    if (!mark) return http::Response::pass_to_pool();
    if (!mutex_.try_lock()) return http::Response::pass_to_pool();
    MutexLock lock(mutex_, std::adopt_lock);
    auto kept = kept_for(mark, gzip);
    lock.unlock();
    if (!kept) return http::Response::pass_to_pool();
    return todo_list_impl::respond_with(kept->body, kept->gzip_body, gzip);
  }

  MutexLock lock(mutex_);
  if (auto kept = kept_for(mark, gzip)) {
    lock.unlock();
    return todo_list_impl::respond_with(kept->body, kept->gzip_body, gzip);
  }
  if (building_) {
    // The build under way may have read the list before this request came: wait for the next one.
    // One reader waits on its thread and starts it; the others are answered by it later.
    if (next_builder_waits_) {
      auto waiter = std::make_shared<Waiter>(gzip);
      waiters_.push_back(waiter);
      return http::Response::deferred([waiter](http::Response::Reply reply) { waiter->wait_with(std::move(reply)); });
    }
    next_builder_waits_ = true;
    while (building_) build_ended_.wait(lock.native());
    next_builder_waits_ = false;
  }
  building_ = true;
  std::vector<std::shared_ptr<Waiter>> batch;
  batch.swap(waiters_);
  bool batch_gzip = gzip;
  for (const auto& w : batch) batch_gzip = batch_gzip || w->gzip;
  lock.unlock();

  Built built = build_or_fail(db, batch_gzip);

  lock.lock();
  building_ = false;
  lock.unlock();
  build_ended_.notify_all();
  for (const auto& w : batch) {
    w->give(built ? todo_list_impl::respond_with((*built)->body, (*built)->gzip_body, w->gzip) : built.error());
  }
  if (!built) return std::move(built).error();
  return todo_list_impl::respond_with((*built)->body, (*built)->gzip_body, gzip);
}

TodoListCache::Built TodoListCache::build_or_fail(db::Database& db, bool gzip) {
  // Whatever happens, the readers waiting get an answer and the next build can start.
  try {
    return build(db, gzip);
  } catch (const std::exception& e) {
    ZLOG_ERROR("zub::handlers::todo", "building the todo list failed: {}", e.what());
  } catch (...) {
    ZLOG_ERROR("zub::handlers::todo", "building the todo list failed");
  }
  return unexpected(http::Response::text(500, "Internal Server Error"));
}

TodoListCache::Built TodoListCache::build(db::Database& db, bool gzip) {
  // The mark is read before the list (a write that ends between the two makes the kept answer
  // fail the next check, never the other way round), and after every waiting reader came.
  auto read = db::todo_list_mark(db, false);
  if (!read && !mark_unread_.exchange(true, std::memory_order_relaxed)) {
    ZLOG_WARN("zub::handlers::todo", "The todo list's change mark cannot be read, so no list is kept: {}",
              read.error().to_string());
  }
  auto next = std::make_shared<Kept>();
  if (read) next->mark = *read;
  std::shared_ptr<const Kept> base;
  {
    MutexLock lock(mutex_);
    base = kept_for(next->mark, false);
  }
  if (base) {
    *next = *base;
  } else {
    auto listed = todo_list_impl::write_list(db, last_size_.load(std::memory_order_relaxed), next->next_run);
    if (!listed) return unexpected(std::move(listed).error());
    last_size_.store(listed->size(), std::memory_order_relaxed);
    next->body = std::make_shared<const std::string>(std::move(*listed));
  }
  if (gzip && !next->gzip_made) {
    if (auto compressed = http::gzip_compress(*next->body)) {
      next->gzip_body = std::make_shared<const std::string>(std::move(*compressed));
    }
    next->gzip_made = true;
  }
  {
    MutexLock lock(mutex_);
    kept_ = next->mark && next->body->size() <= kMaxKept ? next : nullptr;
  }
  return next;
}

}  // namespace zub::handlers
