// The shared state every HTTP handler receives: handles to the server's long-lived services,
// and the conversion of database errors into handler errors. A copy shares the same objects;
// each object synchronises itself, so handlers never lock AppState.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/secret_box.hpp"
#include "config/config.hpp"
#include "engine/services.hpp"
#include "http/app_error.hpp"
#include "models/todo.hpp"

namespace zub {

template <class T>
class BroadcastSender;
class Engine;
// Services that join the server later; their handles stay empty until then.
class TodoScheduler;
class FeishuListener;
struct PushConfigUpdate;

namespace db {
class Database;
struct DbError;
}  // namespace db

namespace handlers {

// The configuration shared by the handlers, behind a read-write lock. Thread-safe.
class SharedConfig {
 public:
  explicit SharedConfig(Config config) : config_(std::move(config)) {}

  // A copy of the current record.
  Config read() const {
    ReaderLock lock(mutex_);
    return config_;
  }
  // Runs f(const Config&) under the read lock.
  template <class F>
  auto read_with(F&& f) const {
    ReaderLock lock(mutex_);
    return f(static_cast<const Config&>(config_));
  }
  // Runs f(Config&) under the write lock.
  template <class F>
  auto write_with(F&& f) {
    WriterLock lock(mutex_);
    return f(config_);
  }

 private:
  mutable SharedMutex mutex_;
  Config config_ GUARDED_BY(mutex_);
};

// The kept answer of GET /xyz/todos (handlers/todo_list.hpp).
class TodoListCache;
std::shared_ptr<TodoListCache> make_todo_list_cache();

struct AppState : Services {
  std::shared_ptr<TodoScheduler> scheduler;
  // Starts executions, over the services' handles.
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<SharedConfig> config;
  // Of the chat-bot services (which the start-up owns), what the routes use: the listener that
  // restarts a bot whose settings change, and the notice of changed push settings.
  std::shared_ptr<FeishuListener> feishu_listener;
  std::shared_ptr<BroadcastSender<PushConfigUpdate>> push_config_tx;
  // Seals and opens the bots' application secrets; until it is given a key file, the routes
  // that need a secret fail with "No key file is set for application secrets".
  std::shared_ptr<SecretKeyring> secret_keyring = std::make_shared<SecretKeyring>();
  // Shared by the copies of this state.
  std::shared_ptr<TodoListCache> todo_list_cache = make_todo_list_cache();

  // The todo with this id that is not soft-deleted, with its tag ids. No such todo gives
  // NotFound; a database error is converted by from_db_error. Changes nothing.
  Expected<Todo, http::AppError> require_todo(std::int64_t id) const;
};

// A database error as a handler error: record-not-found becomes NotFound (its text dropped),
// everything else Internal with the error's display text.
http::AppError from_db_error(const db::DbError& error);

}  // namespace handlers
}  // namespace zub
