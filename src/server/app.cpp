#include "server/app.hpp"

#include <utility>

#include "handlers/backup.hpp"
#include "handlers/config.hpp"
#include "handlers/execution.hpp"
#include "handlers/executor_config.hpp"
#include "handlers/project_directory.hpp"
#include "handlers/scheduler.hpp"
#include "handlers/stats.hpp"
#include "handlers/tag.hpp"
#include "handlers/todo.hpp"
#include "handlers/todo_template.hpp"
#include "http/web_ui.hpp"
#include "server/events.hpp"
#include "common/runtime.hpp"
#include "services/feishu_listener.hpp"
#include "services/message_debounce.hpp"

namespace zub::server {

http::Router app_routes(const AppState& state) {
  http::Router router;
  // The page, its files and the version route; none of them takes the state.
  http::add_web_ui_routes(router);
  handlers::add_todo_routes(router, state);
  handlers::add_tag_routes(router, state);
  handlers::add_todo_template_routes(router, state);
  add_events_route(router, state);
  handlers::add_execution_routes(router, state);
  handlers::add_stats_routes(router, state);
  handlers::add_config_routes(router, state);
  handlers::add_executor_config_routes(router, state);
  handlers::add_project_directory_routes(router, state);
  handlers::add_scheduler_routes(router, state);
  handlers::add_backup_routes(router, state);
  return router;
}

std::shared_ptr<const http::App> create_app(std::shared_ptr<db::Database> db,
                                            std::shared_ptr<ExecutorRegistry> executor_registry,
                                            std::shared_ptr<EventSender> tx,
                                            std::shared_ptr<TodoScheduler> scheduler,
                                            std::shared_ptr<TaskManager> task_manager,
                                            std::shared_ptr<SharedConfig> config, std::shared_ptr<Runtime> runtime) {
  AppState state;
  state.db = std::move(db);
  state.executor_registry = std::move(executor_registry);
  state.tx = std::move(tx);
  state.scheduler = std::move(scheduler);
  state.task_manager = std::move(task_manager);
  state.config = std::move(config);
  state.runtime = std::move(runtime);

  // The chat bots: one debounce, one listener, and the enabled bots started in the background,
  // one after the other.
  auto debounce = MessageDebounce::create(state.db, state.executor_registry, state.tx, state.task_manager,
                                          state.runtime, make_runtime_debounce_timers(state.runtime));
  std::weak_ptr<SharedConfig> weak_config = state.config;
  ConfigReader read_config = [weak_config](const std::function<void(const Config&)>& f) {
    if (auto c = weak_config.lock()) c->read_with([&](const Config& config) { f(config); });
  };
  state.feishu_listener = FeishuListener::create(state.db, std::move(read_config), std::move(debounce));
  state.runtime->post_blocking([listener = state.feishu_listener] { listener->start_enabled_bots(); });
  return std::make_shared<const http::App>(app_routes(state));
}

}  // namespace zub::server
