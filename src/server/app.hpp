// The server's HTTP application: the shared state bound to the route table, wrapped in the
// layers of http::App (trace logging, same-origin check, compression; the body limit sits in
// the body readers). Built once by the start-up; read-only afterwards.
#pragma once

#include <memory>

#include "http/app.hpp"
#include "http/router.hpp"
#include "server/app_state.hpp"

namespace zub::server {

// The route table with `state` bound to every handler that takes it.
http::Router app_routes(const AppState& state);

// Builds the AppState from the start-up's handles and the finished application. Performs no
// I/O and cannot fail.
std::shared_ptr<const http::App> create_app(std::shared_ptr<db::Database> db,
                                            std::shared_ptr<ExecutorRegistry> executor_registry,
                                            std::shared_ptr<EventSender> tx,
                                            std::shared_ptr<TodoScheduler> scheduler,
                                            std::shared_ptr<TaskManager> task_manager,
                                            std::shared_ptr<SharedConfig> config, std::shared_ptr<Runtime> runtime);

}  // namespace zub::server
