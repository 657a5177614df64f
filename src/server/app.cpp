#include "server/app.hpp"

#include <utility>

#include "handlers/routes.hpp"

namespace zub::server {

std::shared_ptr<const http::App> create_app(std::shared_ptr<db::Database> db,
                                            std::shared_ptr<ExecutorRegistry> executor_registry,
                                            std::shared_ptr<EventSender> tx,
                                            std::shared_ptr<TodoScheduler> scheduler,
                                            std::shared_ptr<TaskManager> task_manager,
                                            std::shared_ptr<handlers::SharedConfig> config,
                                            std::shared_ptr<Runtime> runtime, bool loopback_hosts_only) {
  handlers::AppState state;
  state.db = std::move(db);
  state.executor_registry = std::move(executor_registry);
  state.tx = std::move(tx);
  state.scheduler = std::move(scheduler);
  state.task_manager = std::move(task_manager);
  state.config = std::move(config);
  state.runtime = std::move(runtime);
  return std::make_shared<const http::App>(handlers::app_routes(state), http::AppOptions{loopback_hosts_only});
}

}  // namespace zub::server
