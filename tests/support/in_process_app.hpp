// The handlers' state in process, for route and handler tests without a server process: the one
// in-process harness of those tests. It holds a database (a new in-memory one unless given), a
// runtime of two workers and two blocking threads, the execution-event channel, the task
// manager, an empty executor registry, the engine over those (folding the finished runs' logs, as
// the server's does) and the default configuration; no
// scheduler. Tests change or add parts before they build the routes. An HTTP server around a route table is TestServer
// (test_server.hpp). Not thread-safe; one per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "adapters/executor_registry.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "engine/exec_event.hpp"
#include "engine/executor_service.hpp"
#include "engine/log_folder.hpp"
#include "engine/task_manager.hpp"
#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"

namespace zub::test {

struct InProcessApp {
  handlers::AppState state;

  InProcessApp() : InProcessApp(open_database(":memory:")) {}
  explicit InProcessApp(std::shared_ptr<db::Database> db) {
    state.db = std::move(db);
    state.runtime = std::make_shared<Runtime>(2, 2);
    state.executor_registry = std::make_shared<ExecutorRegistry>();
    state.tx = make_event_channel();
    state.task_manager = std::make_shared<TaskManager>();
    state.engine = std::make_shared<const Engine>(static_cast<const Services&>(state),
                                                  std::make_shared<LogFolder>(*state.runtime));
    state.config = std::make_shared<handlers::SharedConfig>(Config::defaults());
  }

  // The database at `path` (":memory:" for a new private one), brought up to date; throws
  // std::runtime_error when it cannot be opened.
  static std::shared_ptr<db::Database> open_database(const std::string& path) {
    auto db = db::Database::open(path);
    if (!db) throw std::runtime_error(db.error().to_string());
    return std::move(db).value();
  }

  db::Database& db() { return *state.db; }

  // Runs SQL that must succeed.
  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << r.error().to_string() << " in: " << sql;
  }

  // The server's route table over this state.
  http::Router routes() const { return handlers::app_routes(state); }
};

}  // namespace zub::test
